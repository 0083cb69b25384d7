/*
 * Instantiates the receiver for the two string types its header allows.
 */
#include "Shared/Portable/Vantreel/Data/UStringReceiver.h"

template class UStringReceiver<AutoUString<UTF8>>;
template class UStringReceiver<CopiedUString<UTF8>>;
