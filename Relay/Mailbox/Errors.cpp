/*
 * Turns a byte limit, a ComputerID or a FileID into a failure's message: the constructors join
 * fixed text with the number in decimal and hand the finished string to the base class, so the
 * number survives only inside the text.
 */
#include "Relay/Mailbox/Errors.h"

#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

// The separator is empty, so the pieces carry their own spaces.
MailboxAnswerTooLarge::MailboxAnswerTooLarge(std::uint64_t limitBytes)
    : NonDumpableExceptionPL(
          JoinText({"The mailbox answer passed its limit of ",
                    FormatDecimal<UInt64>(limitBytes).Text(), " bytes in the records made of it"},
                   "")) {}

MailboxNotAsked::MailboxNotAsked(std::uint64_t computerID)
    : NonDumpableExceptionPL(
          JoinText({"The parent answered with the mailbox of computer ",
                    FormatDecimal<UInt64>(computerID).Text(), ", which was not asked for"},
                   "")) {}

MailboxFileNotListed::MailboxFileNotListed(std::uint64_t fileID)
    : NonDumpableExceptionPL(
          JoinText({"The parent answered with mailbox file ", FormatDecimal<UInt64>(fileID).Text(),
                    ", which no mailbox asked for lists"},
                   "")) {}
