#include "Shared/Portable/Vantreel/HTTP/UStringHTTPReceiver.h"

template class UStringHTTPReceiver<AutoUString<UTF8>>;
template class UStringHTTPReceiver<CopiedUString<UTF8>>;
