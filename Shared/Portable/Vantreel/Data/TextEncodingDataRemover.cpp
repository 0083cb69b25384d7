/*
 * Instantiates the remover for UTF8, the one encoding its header declares extern.
 */
#include "Shared/Portable/Vantreel/Data/TextEncodingDataRemover.h"

template class TextEncodingDataRemover<UTF8>;
