// A saved host on the test sshd, ready for Connect: a password credential, the host key trusted.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/app.h"
#include "support/sshd.h"

namespace qvtest {

// Adds the credential and the host to an unlocked App; the host's id goes to `hostId`.
// (Fatal failures inside a helper end only the helper: callers wrap it in ASSERT_NO_FATAL_FAILURE.)
inline void addTrustedHost(qv::App& app, Sshd& sshd, const std::string& name, std::string& hostId) {
    qv::CredInput in;
    in.name = "pw";
    in.kind = "password";
    in.password = sshd.password;
    auto cred = app.SaveCred(in);
    ASSERT_TRUE(cred.ok()) << cred.error();
    qv::Host h;
    h.name = name;
    h.addr = "127.0.0.1";
    h.port = sshd.port();
    h.user = sshd.user;
    h.credId = cred->id;
    auto t = app.TestConnect(h, "");
    if (!t.ok() && t.error().rfind("HOSTKEY_NEW|", 0) == 0) {
        ASSERT_TRUE(app.TrustHostKey("127.0.0.1:" + std::to_string(sshd.port())).ok());
    }
    auto saved = app.SaveHost(h);
    ASSERT_TRUE(saved.ok()) << saved.error();
    hostId = saved->id;
}

}  // namespace qvtest
