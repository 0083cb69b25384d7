/*
 * Fans one byte stream out to a digest receiver per algorithm, so several digests cost one reading
 * of the file. SetAlgorithms fills the map, the stream calls walk it, and Receiver lends out a
 * member so that its result can be read.
 */
#include "Shared/Portable/Vantreel/OpenSSL/HashSet.h"

#include "Shared/Portable/Vantreel/Files/FileTransfers.h"

void HashSet::SetAlgorithms(const HashAlgorithmSet& algorithms) {
  algorithms_ = algorithms;
  for (const std::int32_t nid : algorithms_) {
    receivers_[nid] = std::make_unique<OpenSSLHashReceiver>(nid);
  }
}

void HashSet::Begin() {
  for (auto& [nid, receiver] : receivers_) {
    receiver->Begin();
  }
}

void HashSet::Write(const char* begin, const char* end) {
  for (auto& [nid, receiver] : receivers_) {
    receiver->Write(begin, end);
  }
}

void HashSet::End() {
  for (auto& [nid, receiver] : receivers_) {
    receiver->End();
  }
}

OpenSSLHashReceiver* HashSet::Receiver(std::int32_t nid) const {
  const auto found = receivers_.find(nid);
  return found != receivers_.end() ? found->second.get() : nullptr;
}

void ComputeHashes(const FileLocation& file, const HashAlgorithmSet& algorithms, HashSet& hashSet) {
  // Must precede the sending: the stream reaches only receivers already in the map.
  hashSet.SetAlgorithms(algorithms);
  SendFileToReceiver(file, hashSet);
}
