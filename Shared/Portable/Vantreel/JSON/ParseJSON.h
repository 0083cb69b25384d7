#pragma once
#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"

// Reads a whole JSON document from the reader (in 4,096-byte blocks through a JSONParser into a
// JSONValueMaker) and returns its root value. Failures: those of the parser (InvalidJSON,
// JSONNestingTooDeep, DataOverflow), NoJSONValue, and the reader's own, unchanged. Code that reads
// a request body under its own limits builds the parser and maker itself.
SharingPtr<JSONValue> ParseJSON(DataReader& reader);

// ParseJSON of a whole file (the messages of download plug-ins). Also raises the file layer's
// failures (FileNotFoundError, FilePermissionError, ...).
SharingPtr<JSONValue> ParseJSONFile(const FileLocation& location);
