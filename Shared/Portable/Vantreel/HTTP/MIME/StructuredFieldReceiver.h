#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

// The pieces of a structured header value (Content-Type, Cookie, multipart parameters) as a
// StructuredFieldMaker cuts them: delimiters, tokens, quoted strings, domain literals and comments,
// in the order of the value, between Start and End. A piece's bytes arrive as one complete stream
// (Begin, Write..., End) into the receiver that the piece's call returns; a quoted string or
// comment arrives without its quotes or parentheses and with its backslash escapes undone.
// Defaults: Start, Delimiter and End do nothing; Token, DomainLiteral and Comment return the
// ignoring receiver; QuotedString returns what Token returns; no byte is claimed.
// Ownership: the returned receivers belong to the receiver and are used until the next call.
// Threads: one at a time.
class StructuredFieldReceiver {
 public:
  virtual ~StructuredFieldReceiver() = default;

  virtual void Start() {}
  // A fixed delimiter ( ) , . : ; < > @ \ ] ) or a byte of Delimiters().
  virtual void Delimiter(char /*byte*/) {}
  virtual DataReceiver& Token();
  virtual DataReceiver& QuotedString() { return Token(); }
  virtual DataReceiver& DomainLiteral();
  virtual DataReceiver& Comment();
  virtual void End() {}

  // The token bytes ("/", "=", ...) that this receiver wants as delimiters; they end a token. Read
  // by the maker at each Begin.
  virtual const CharacterClass& Delimiters() const;
};
