/*
 * Reads the environment afresh on each call, treating empty as unset.
 */
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"

#include <cstdlib>

FileLocation MachineStateRoot() {
  const char* root = std::getenv("VYD_ROOT");
  return FileLocation(root == nullptr || *root == '\0' ? "/var/opt/tarvok" : root);
}
