// What the application object needs of the session code without knowing the session's type.
#pragma once

#include <memory>
#include <string>

namespace qv {

class Session;

// Ends a live session through its one idempotent close (removes it from the table, logs the
// end, tells the page).
void closeSession(const std::shared_ptr<Session>& s, const std::string& reason);

}  // namespace qv
