#pragma once
#include <string>

// Where the content-file ("PMF") character set is configured. Start-up order: InitializeICU
// (Text/ICUInitialization.h), then CharacterSetNames::Resolve(DeterminePmfEncodingName()), before
// any component that converts content text is built.

// The configured name, from the first source that gives one:
// 1. the masthead's "x-vyd-pmf-charset" (PmfEncodingSources); any failure to read it is silent.
//    A value that ICU opens but whose converter does not keep the printable ASCII bytes 0x20-0x7E
//    as themselves (UTF-16, UTF-32, EBCDIC, UTF-7, ...) would corrupt every pattern and file name
//    converted into it: it is refused with one critical log line and this source gives nothing.
//    A value ICU cannot open is kept (CharacterSetNames::Resolve then falls back, silently).
// 2. the setting "IANAName" of module "PmfEncoding", defaulting to that of "DeploymentEncoding".
// 3. DefaultCharsetIANAName.
std::string DeterminePmfEncodingName();
