#pragma once

#include "JobStore.h"

#include <cstdint>
#include <string>

namespace ferulo {

// The HTML of the release page. Every page is self-contained (no outside assets); its inline
// style and script carry `nonce`, which the Content-Security-Policy of the answer allows.
namespace ReleasePage {

// The title a page sets once its job is released: the client closes when it sees it.
inline constexpr const char *closeTitle = "cerrar_ferulo";

// The login form (ids "formulario", "user", "password"), posting back to the job's page.
std::string login(std::uint64_t id, bool wrongPassword, const std::string &nonce);
// A logged-in user's view of a job, with the "Imprimir" button; its script polls the status.
std::string job(const JobSnapshot &job, const std::string &csrf, const std::string &nonce);
std::string notFound(const std::string &idText, const std::string &nonce);
// The header value that lets exactly this page's own style and script run.
std::string contentSecurityPolicy(const std::string &nonce);
// The page shown by the "html" fault.
std::string faultPage();

} // namespace ReleasePage

} // namespace ferulo
