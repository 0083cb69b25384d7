#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

class RevocationStore;

// The revocation store's file ("RevocationList.pem" in "Mirror Server/RevocationList" under the
// server storage path, though it is binary DER, not PEM): the stored CRLs as one DER [1] IMPLICIT
// SET OF CertificateList, the first byte 0xA1, the CRLs in ascending order of their bytes. An
// empty or missing file means an empty store. Threads: any thread; saves of the whole process run
// one at a time.

// Loads the file into the store: nothing when it does not exist (the store keeps its content);
// RevocationStoreTooLarge for a file of 4 GiB or more; otherwise the whole file replaces the
// store's content (RevocationStore::LoadFromBytes, ReadX509_CRLStackFailed for a file that is not
// the form). File errors propagate.
void LoadRevocationStore(const FileLocation& file, RevocationStore& store);
// Writes the store's content to the file, unless the store is empty (an empty store never
// replaces a saved file): the bytes go to "<file>.tmp", which is flushed, closed and moved over
// the file. One process-wide lock is held from taking the content to the move, so two saves to
// one file (a gather's and the shut-down's) never write one ".tmp" at once: the file is always
// one save's whole content. File errors propagate (and may leave the ".tmp").
void SaveRevocationStore(const FileLocation& file, RevocationStore& store);
