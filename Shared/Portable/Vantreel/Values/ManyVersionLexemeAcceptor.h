#pragma once
#include "Shared/Portable/Vantreel/Data/CharacterLexeme.h"
#include "Shared/Portable/Vantreel/Data/Lexer.h"
#include "Shared/Portable/Vantreel/Data/NumeralLexeme.h"
#include "Shared/Portable/Vantreel/Data/TextLexeme.h"

// What the many-version lexer tells its parser: numerals, "," separators, text runs (any byte that
// cannot stand in a many-version text) and the ends of the input.
class ManyVersionLexemeAcceptor : public NumeralLexemeAcceptor,
                                  public CharacterLexemeAcceptor,
                                  public TextLexemeAcceptor,
                                  public EndLexemeAcceptor {};
