/*
 * Instantiates the labeller once for each of the four encodings that the header declares extern.
 */
#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"

template class TextEncodingDataLabeller<UTF8>;
template class TextEncodingDataLabeller<USAscii>;
template class TextEncodingDataLabeller<Latin1>;
template class TextEncodingDataLabeller<IANANamedTextEncoding>;
