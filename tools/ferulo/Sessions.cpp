/*
 * Keeps the fixed list of accounts and an in-memory map of login sessions keyed by a random id.
 * Each session holds its user, a CSRF token and its creation time, and lives for 12 hours.
 * checkLogin checks credentials, open creates a session and prunes old ones, and find resolves a
 * Cookie header back to a session. m_mutex guards the map for both open and find.
 */
#include "Sessions.h"

#include "TextRules.h"

namespace ferulo {

namespace {
constexpr auto sessionLifetime = std::chrono::hours(12);
constexpr std::size_t maxSessions = 10000;

// Only spaces and tabs are cut. An item that is all blanks becomes empty.
std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}
} // namespace

Sessions::Sessions(std::vector<Account> accounts) : m_accounts(std::move(accounts)) {}

bool Sessions::checkLogin(const std::string &user, const std::string &password) const
{
    bool found = false;
    for (const auto &account : m_accounts) {
        // Every account is compared, so the time does not tell which part was wrong.
        const bool userOk = secretsEqual(user, account.user);
        const bool passwordOk = secretsEqual(password, account.password);
        // Bitwise | and & are used instead of || and &&, so no comparison is skipped by
        // short-circuiting.
        found = found | (userOk & passwordOk);
    }
    return found;
}

std::string Sessions::open(const std::string &user)
{
    const std::string id = randomHex(16);
    const std::string csrf = randomHex(16);
    // Without random bytes no session is stored, and the caller gets an empty id.
    if (id.empty() || csrf.empty())
        return {};
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    // Expired sessions are removed only here, since find never erases.
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (now - it->second.created > sessionLifetime)
            it = m_sessions.erase(it);
        else
            ++it;
    }
    // At the cap of 10000, the oldest session is dropped by a linear scan, so a new login is still
    // stored.
    if (m_sessions.size() >= maxSessions) {
        auto oldest = m_sessions.begin();
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
            if (it->second.created < oldest->second.created)
                oldest = it;
        }
        m_sessions.erase(oldest);
    }
    m_sessions[id] = Session{user, csrf, now};
    return id;
}

std::optional<Sessions::Session> Sessions::find(const std::string &cookieHeader) const
{
    const std::string prefix = std::string(cookieName) + "=";
    std::size_t start = 0;
    // Splits on ';' and trims each item. For example, "a=1; ferulo_session=ab" gives "a=1" and
    // "ferulo_session=ab". If one ferulo_session item names an unknown or expired id, later items
    // are still tried.
    while (start <= cookieHeader.size()) {
        auto end = cookieHeader.find(';', start);
        if (end == std::string::npos)
            end = cookieHeader.size();
        const std::string item = trimmed(cookieHeader.substr(start, end - start));
        if (item.compare(0, prefix.size(), prefix) == 0) {
            const std::string id = item.substr(prefix.size());
            std::lock_guard lock(m_mutex);
            const auto it = m_sessions.find(id);
            // Age is checked here too, because expired entries stay in the map until the next
            // open.
            if (it != m_sessions.end() &&
                std::chrono::steady_clock::now() - it->second.created <= sessionLifetime)
                return it->second;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string Sessions::cookieFor(const std::string &id)
{
    // There is no Expires or Max-Age, so the browser keeps the cookie only for its own session.
    // The 12-hour limit is kept on the server side.
    return std::string(cookieName) + "=" + id + "; Path=/ferulo/; HttpOnly; SameSite=Strict";
}

} // namespace ferulo
