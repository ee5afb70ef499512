#pragma once

#include "Options.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferulo {

// Accounts and login sessions of the release page.
class Sessions
{
public:
    struct Session
    {
        std::string user;
        std::string csrf; // proves that a release comes from our own page
        std::chrono::steady_clock::time_point created;
    };

    static constexpr const char *cookieName = "ferulo_session";

    explicit Sessions(std::vector<Account> accounts);

    // True when user and password name an account. Takes the same time for every account
    // and every wrong guess.
    bool checkLogin(const std::string &user, const std::string &password) const;
    // Opens a session; returns its id for the cookie (empty when no random bytes were had).
    std::string open(const std::string &user);
    // The session named in a Cookie header, if it is known and still young.
    std::optional<Session> find(const std::string &cookieHeader) const;
    // The Set-Cookie value for a session id.
    static std::string cookieFor(const std::string &id);

private:
    std::vector<Account> m_accounts;
    mutable std::mutex m_mutex;
    std::map<std::string, Session> m_sessions;
};

} // namespace ferulo
