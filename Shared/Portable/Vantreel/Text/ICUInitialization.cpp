/*
 * Records the start-up status; the default converter name is set even after a failure and its
 * cleanup.
 */
#include "Shared/Portable/Vantreel/Text/ICUInitialization.h"

#include <unicode/uclean.h>
#include <unicode/ucnv.h>

ICUResult InitializeICU() {
  ICUResult result("u_init");
  UErrorCode status = U_ZERO_ERROR;
  u_init(&status);
  result.SetCode(status);
  if (!result.Succeeded()) {
    u_cleanup();
  }
  ucnv_setDefaultName("UTF-8");
  return result;
}
