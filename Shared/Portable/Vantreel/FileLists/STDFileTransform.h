#pragma once
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Text/UText.h"

// How agents receive a file in transformed form: type 0 and 1 carry no bytes; type 2 is AES-256-CBC
// with its initialisation vector and key. Copied by value. Threads: a plain value.
struct STDFileTransform {
  std::uint32_t type = 0;
  std::string initializationVector;
  std::string key;
};

// The transform of a decoded "agent-transform" value: byte 0 the version (0), byte 1 the type,
// then for type 2 the vector and the key, at the lengths libcrypto gives AES-256-CBC (16 and 32
// bytes); bytes after them are ignored. Raises InvalidSTDFileTransform with "Invalid
// agent-transform (incompatible version)" for no byte or a version other than 0, "(type is
// missing)", "(unknown type)", or "(encryption key size is too short)" when fewer than 48 bytes
// follow type 2.
STDFileTransform ParseSTDFileTransform(UText<UTF8> bytes);
