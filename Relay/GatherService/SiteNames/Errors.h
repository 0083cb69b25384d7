#pragma once

// Site names and gather URLs have no failure classes of their own. They pass on those of what they
// use: NotANumeral and NumeralTooLarge (Values/Errors.h) for the number in a mailbox or operator
// site's name, NoPathError (HTTP/Errors.h) for a sibling of a URL without a path.
