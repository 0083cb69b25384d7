/*
 * Instantiates the text interface for the five encodings its header declares extern.
 */
#include "Shared/Portable/Vantreel/Data/UTextReceiver.h"

template class UTextReceiver<UTF8>;
template class UTextReceiver<UTF16>;
template class UTextReceiver<USAscii>;
template class UTextReceiver<Latin1>;
template class UTextReceiver<IANANamedTextEncoding>;
