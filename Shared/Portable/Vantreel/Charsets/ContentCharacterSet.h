#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Text/ConstData.h"

// The character set of the content files that sites deliver (the "PMF" character set) and the
// system default character set, decided once at service start and kept in process-wide names.
// Start-up order: InitializeICU (Text/ICUInitialization.h), then
// SetCharacterSetNames(DeterminePmfEncodingName()), before any component that reads the names is
// built. Threads: the names are written once on the service thread and only read afterwards; they
// have no lock.

// The IANA name of the content-file character set; "US-ASCII" until SetCharacterSetNames runs.
const std::string& PmfCharacterSetName();
// The same name as a label; always the same text as PmfCharacterSetName.
const ConstData<48>& PmfCharacterSetNameData();
// The IANA name of ICU's default converter (system default); "US-ASCII" until
// SetCharacterSetNames runs.
const ConstData<48>& DefaultCharacterSetNameData();

// The configured name, from the first source that gives one:
// 1. the masthead's "x-vyd-pmf-charset" (PmfEncodingSources); any failure to read it is silent.
//    A value that ICU opens but whose converter does not keep the printable ASCII bytes 0x20-0x7E
//    as themselves (UTF-16, UTF-32, EBCDIC, UTF-7, ...) would corrupt every pattern and file name
//    converted into it: it is refused with one critical log line and this source gives nothing.
//    A value ICU cannot open is kept (SetCharacterSetNames then falls back, silently).
// 2. the setting "IANAName" of module "PmfEncoding", defaulting to that of "DeploymentEncoding".
// 3. DefaultCharsetIANAName.
std::string DeterminePmfEncodingName();

// Fills the three names: the IANA name of the converter that ICU opens for `name` (an empty name
// opens the default converter), or DefaultCharsetIANAName when it cannot be opened; and the IANA
// name of ICU's default converter. A resulting name longer than 48 bytes raises
// ConstDataCapacityExceeded and leaves every name unchanged.
void SetCharacterSetNames(const std::string& name);

// The three names together; as constructed, those of a process where SetCharacterSetNames has not
// run.
struct CharacterSetNamesForTest {
  std::string pmf{"US-ASCII"};
  ConstData<48> pmfData{UText<UTF8>("US-ASCII")};
  ConstData<48> defaultData{UText<UTF8>("US-ASCII")};
};
// Replaces the three names and answers those before, so that a test that changes them puts them
// back. Production code never calls this.
CharacterSetNamesForTest ExchangeCharacterSetNamesForTest(CharacterSetNamesForTest names);
