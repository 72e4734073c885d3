// A fresh data folder for one test: QUORVEL_HOME points into a new temporary directory that is
// removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qvtest {

class TempHome {
public:
    // The data folder inside root is only named, not created. The variable is set process-wide,
    // overwriting any value, and it is not restored on destruction.
    TempHome() {
        char tmpl[] = "/tmp/qvtest-XXXXXX";
        root_ = mkdtemp(tmpl);
        home_ = (root_ / "data").string();
        setenv("QUORVEL_HOME", home_.c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        // Owner permissions are restored on the root first so a test that made it unreadable
        // cannot block removal. Errors go to ec and are ignored.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& home() const { return home_; }
    std::filesystem::path root() const { return root_; }
    std::string vault() const { return home_ + "/vault.dat"; }

private:
    std::filesystem::path root_;
    std::string home_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

}  // namespace qvtest
