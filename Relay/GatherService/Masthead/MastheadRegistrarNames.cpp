/*
 * Reads the registrar names afresh from the client settings at each call; the values must follow
 * the struct's field order, since they are matched to its fields by position.
 */
#include "Relay/GatherService/Masthead/MastheadRegistrarNames.h"

#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"

MastheadRegistrarNames ReadMastheadRegistrarNames() {
  SubsectionStore& settings = ClientSettings();
  return {ReadSettingWithDefault(settings, kConsumerRegistrationNameSetting, ""),
          ReadSettingWithDefault(settings, kEnterpriseRegistrarPrefixSetting, ""),
          ReadSettingWithDefault(settings, kActionRegistrarPrefix1Setting, ""),
          ReadSettingWithDefault(settings, kActionRegistrarPrefix2Setting, "")};
}
