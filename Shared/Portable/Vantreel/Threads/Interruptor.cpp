/*
 * Gives the base check an empty body, so it simply returns.
 */
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"

Interruptor::~Interruptor() = default;

void Interruptor::CheckForStop() {}
