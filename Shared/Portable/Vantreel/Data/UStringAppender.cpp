/*
 * Instantiates the appender for the two encodings its header declares extern.
 */
#include "Shared/Portable/Vantreel/Data/UStringAppender.h"

template class UStringAppender<UTF8>;
template class UStringAppender<UTF16>;
