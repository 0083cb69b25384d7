/*
 * Instantiates the builder for the two encodings its header declares extern.
 */
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"

template class UStringBuilder<UTF8>;
template class UStringBuilder<UTF16>;
