/*
 * Reads and stores the vault's settings, bringing values back into range on save.
 */
#include "app/app.h"
#include "common/text.h"

namespace qv {

Result<Settings> App::GetSettings() {
    std::lock_guard lk(mu);
    if (!data) return err(kErrLocked);
    return data->settings;
}

Result<void> App::SaveSettings(const Settings& in) {
    Settings s = in;
    // A font size outside 9 to 32 resets to 14; scrollback is clamped instead, so 500 becomes
    // 1000.
    if (s.fontSize < 9 || s.fontSize > 32) s.fontSize = 14;
    if (s.scrollback < 1000) s.scrollback = 1000;
    if (s.scrollback > 100000) s.scrollback = 100000;
    if (s.autoLockMin < 0) s.autoLockMin = 0;
    if (s.keepAliveSec < 0) s.keepAliveSec = 0;
    if (trimSpace(s.fontFamily).empty()) s.fontFamily = kDefaultFontFamily;

    std::lock_guard lk(mu);
    if (!data) return err(kErrLocked);
    // The remembered folder is kept from the vault; only rememberDir changes it.
    s.lastLocalDir = data->settings.lastLocalDir;
    data->settings = s;
    return saveLocked();
}

}  // namespace qv
