// SQLite's messages about a translated statement, said in the terms of the
// statement the user wrote: the token and its column instead of SQLite's
// "near ...", "incomplete input" or the rewritten text, the user's own
// spelling of a field, function or table.
#pragma once

#include <string>

#include "engine/sql_tokens.h"

namespace engine {

// The message for SQLite's failure `sqliteMessage` (at byte `errorOffset`
// of the translated SQL, -1 when SQLite gives none) to prepare `translated`,
// the tokens of `statement` after translation. The caller adds the
// statement itself.
std::string userMessage(const std::string& sqliteMessage, int errorOffset, const std::string& statement,
                        const sql::Tokens& translated);

}  // namespace engine
