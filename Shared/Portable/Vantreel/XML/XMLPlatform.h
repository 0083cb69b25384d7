#pragma once

// The process-wide start and end of the XML reader (Xerces-C). The service calls
// InitializeXMLPlatform once, after logging is set up and before components are built, and
// TerminateXMLPlatform in its teardown; every parse lies between the two. Xerces counts
// initialisations and releases its globals when the count returns to zero, so a terminate without
// an initialise does nothing. Threads: call both before and after every other thread that parses.

// Initialises Xerces with the locale "en_US", its default message loader and memory manager.
// Raises ExceptionPL "Unable to initialize the XML platform: {msg}" when Xerces cannot start.
void InitializeXMLPlatform();
void TerminateXMLPlatform();
