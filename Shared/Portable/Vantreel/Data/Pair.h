#pragma once

// A plain record of two values; the common one is a name and its value
// (Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>: query parameters, credentials, attributes).
// Copies copy first, then second; destruction destroys second, then first. Threads: a plain value.
template <class A, class B>
struct Pair {
  A first;
  B second;

  friend bool operator==(const Pair&, const Pair&) = default;
};
