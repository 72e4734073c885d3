// Desktop services shared by the operations of several areas (the pickers themselves are App
// operations).
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace qv {

class App;

// The native save dialog, opened in the remembered folder: the chosen path, empty text when the
// user cancelled, or the dialog's error.
Result<std::string> saveDialog(App& app, const std::string& defaultName, const std::string& title);

// The first entry that is not empty and names an existing folder (links followed); else empty.
std::string firstDir(const std::vector<std::string>& dirs);

}  // namespace qv
