/*
 * Builds the HTML of the release page: a login form, a job view, a not-found page and a bare fault
 * page. The job view's inline script polls the job's status and posts the release. Every page
 * except the fault page starts with head, which puts the shared style under the given nonce. The
 * caller must send contentSecurityPolicy with that same nonce, or the style and script are
 * blocked. The job view passes the wording its script needs as a JSON object, so the first
 * server-rendered view and the script's later updates use the same texts.
 */
#include "ReleasePage.h"

#include "TextRules.h"

#include <nlohmann/json.hpp>

namespace ferulo::ReleasePage {

namespace {

// Every text the user sees, in one place.
namespace Text {
constexpr const char *product = "Ferulo";
constexpr const char *loginTitle = "Ferulo - Iniciar sesión";
constexpr const char *loginHeading = "Inicie sesión para liberar el trabajo";
constexpr const char *user = "Usuario";
constexpr const char *password = "Contraseña";
constexpr const char *enter = "Entrar";
constexpr const char *wrongPassword = "Usuario o contraseña incorrectos.";
constexpr const char *jobTitle = "Ferulo - Trabajo ";
constexpr const char *job = "Trabajo";
constexpr const char *file = "Archivo";
constexpr const char *size = "Tamaño";
constexpr const char *state = "Estado";
constexpr const char *print = "Imprimir";
constexpr const char *uploading = "Recibiendo el archivo";
constexpr const char *received = "Archivo recibido";
constexpr const char *failed = "La subida ha fallado";
constexpr const char *printed = "Impreso";
constexpr const char *released = "Liberado por ";
constexpr const char *releaseFailed = "No se ha podido liberar el trabajo.";
constexpr const char *notFound = "No existe el trabajo ";
constexpr const char *bytes = " bytes";
constexpr const char *of = " de ";
} // namespace Text

// Falls back to an empty string for a value outside the four states.
const char *stateText(JobState state)
{
    switch (state) {
    case JobState::Uploading:
        return Text::uploading;
    case JobState::Received:
        return Text::received;
    case JobState::Failed:
        return Text::failed;
    case JobState::Printed:
        return Text::printed;
    }
    return "";
}

// The title is escaped. The nonce goes in as given, so callers must pass the same value they put
// in the policy header.
std::string head(const std::string &title, const std::string &nonce)
{
    return "<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" +
           htmlEscape(title) + "</title>\n<style nonce=\"" + nonce +
           "\">\n"
           "body{font-family:sans-serif;margin:16px;color:#222;background:#fff}\n"
           "h1{font-size:1.3em;margin:0 0 12px}\n"
           "label{display:block;margin-top:8px}\n"
           "input{width:100%;box-sizing:border-box;padding:4px}\n"
           "button{margin-top:12px;padding:6px 18px}\n"
           "dt{font-weight:bold;margin-top:6px}\n"
           "dd{margin:0;word-break:break-all}\n"
           "progress{width:100%}\n"
           ".message{color:#b00}\n"
           "</style>\n</head>\n<body>\n<h1>" +
           Text::product + "</h1>\n";
}

// Only an upload in progress shows counts. For example, received 512 of size 2048 gives
// "Recibiendo el archivo: 512 de 2048 bytes". Any other state shows its name alone.
std::string progressText(const JobSnapshot &job)
{
    if (job.state != JobState::Uploading)
        return stateText(job.state);
    return std::string(Text::uploading) + ": " + std::to_string(job.received) + Text::of +
           std::to_string(job.size) + Text::bytes;
}

} // namespace

// default-src 'none' blocks every other resource. connect-src 'self' lets the page's fetch calls
// reach the status and release paths, and form-action 'self' lets the plain form post back to this
// server.
std::string contentSecurityPolicy(const std::string &nonce)
{
    return "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
           "'; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
}

// The form posts user and password back to the job's own /ferulo/index/index/<id> path. The
// message paragraph appears only after a failed attempt.
std::string login(std::uint64_t id, bool wrongPassword, const std::string &nonce)
{
    std::string page = head(Text::loginTitle, nonce);
    page += "<p>" + std::string(Text::loginHeading) + "</p>\n";
    if (wrongPassword)
        page +=
            "<p class=\"message\" id=\"message\">" + std::string(Text::wrongPassword) + "</p>\n";
    page += "<form id=\"formulario\" method=\"post\" action=\"/ferulo/index/index/" +
            std::to_string(id) +
            "\">\n"
            "<label for=\"user\">" +
            Text::user +
            "</label>\n"
            "<input type=\"text\" id=\"user\" name=\"user\" autocomplete=\"username\">\n"
            "<label for=\"password\">" +
            Text::password +
            "</label>\n"
            "<input type=\"password\" id=\"password\" name=\"password\" "
            "autocomplete=\"current-password\">\n"
            "<button type=\"submit\">" +
            Text::enter + "</button>\n</form>\n</body>\n</html>\n";
    return page;
}

std::string job(const JobSnapshot &job, const std::string &csrf, const std::string &nonce)
{
    const std::string idText = std::to_string(job.id);
    // A job counts as released exactly when releasedBy is non-empty.
    const bool released = !job.releasedBy.empty();
    // A released job's page carries the close signal itself, so a load after the release
    // (an automatic one, or the form without script) closes the client too.
    std::string page = head(released ? closeTitle : Text::jobTitle + idText, nonce);
    page += "<dl>\n<dt>" + std::string(Text::job) + "</dt><dd id=\"job\">" + idText +
            "</dd>\n<dt>" + Text::file + "</dt><dd id=\"name\">" + htmlEscape(job.name) +
            "</dd>\n<dt>" + Text::size + "</dt><dd id=\"size\">" + std::to_string(job.size) +
            Text::bytes + "</dd>\n<dt>" + Text::state + "</dt><dd id=\"state\">" +
            htmlEscape(progressText(job)) + "</dd>\n</dl>\n";
    // A zero-size file would give max 0, so both max and value become 1 and the bar shows full.
    // The script below repeats the same rule.
    page += "<progress id=\"progress\" max=\"" + std::to_string(job.size ? job.size : 1) +
            "\" value=\"" + std::to_string(job.size ? job.received : 1) + "\"></progress>\n";
    page += "<p id=\"released\">" +
            (released ? htmlEscape(Text::released + job.releasedBy) : std::string()) + "</p>\n";
    // Without script, the hidden csrf field travels in the posted form. With script, its value is
    // sent in the X-Ferulo-Csrf header instead. The button is rendered disabled for an already
    // released job.
    page += "<form id=\"imprimir\" method=\"post\" action=\"/ferulo/index/release/" + idText +
            "\">\n<input type=\"hidden\" name=\"csrf\" value=\"" + csrf +
            "\">\n<button type=\"submit\" id=\"print\"" + (released ? " disabled" : "") + ">" +
            Text::print + "</button>\n</form>\n";

    // The keys uploading, received, failed and printed match the state strings of the status
    // answer, so show can look a state up directly as texts[job.state].
    nlohmann::json texts = {
        {"uploading", Text::uploading},
        {"received", Text::received},
        {"failed", Text::failed},
        {"printed", Text::printed},
        {"released", Text::released},
        {"releaseFailed", Text::releaseFailed},
        {"of", Text::of},
        {"bytes", Text::bytes},
        {"close", closeTitle},
    };
    // dump() escapes nothing HTML cares about, so keep "<" out of the script: our texts have
    // none, and the job's own fields come through the status request, never through here.
    page += "<script nonce=\"" + nonce +
            "\">\n(function () {\n'use strict';\nvar texts = " + texts.dump() +
            ";\nvar statusUrl = '/ferulo/index/status/" + idText + "';\n";
    // show updates the fields in place and shows an unknown state as its raw string. poll asks
    // every 500 ms while the job is uploading, stops at any other state or at an error answer, and
    // retries after 2 s when the request itself fails. The submit handler replaces the plain form
    // post with a fetch that asks for JSON. On success it sets the title to the close text; on
    // failure it re-enables the button and shows the failure text.
    page += R"JS(var form = document.getElementById('imprimir');
var button = document.getElementById('print');
function show(job) {
  var state = document.getElementById('state');
  if (job.state === 'uploading') {
    state.textContent = texts.uploading + ': ' + job.received + texts.of + job.size + texts.bytes;
  } else {
    state.textContent = texts[job.state] || job.state;
  }
  var progress = document.getElementById('progress');
  progress.max = job.size > 0 ? job.size : 1;
  progress.value = job.size > 0 ? job.received : 1;
  if (job.released_by) {
    document.getElementById('released').textContent = texts.released + job.released_by;
    button.disabled = true;
  }
}
function poll() {
  fetch(statusUrl, {credentials: 'same-origin', cache: 'no-store'})
    .then(function (r) { return r.json(); })
    .then(function (r) {
      if (r.error) { return; }
      show(r.job);
      if (r.job.state === 'uploading') { setTimeout(poll, 500); }
    })
    .catch(function () { setTimeout(poll, 2000); });
}
form.addEventListener('submit', function (event) {
  event.preventDefault();
  button.disabled = true;
  fetch(form.action, {
    method: 'POST',
    credentials: 'same-origin',
    headers: {'Accept': 'application/json', 'X-Ferulo-Csrf': form.elements.csrf.value}
  })
    .then(function (r) { return r.json(); })
    .then(function (r) {
      if (r.error) { throw new Error('refused'); }
      show(r.job);
      document.title = texts.close;
    })
    .catch(function () {
      button.disabled = false;
      document.getElementById('released').textContent = texts.releaseFailed;
    });
});
poll();
})();
</script>
</body>
</html>
)JS";
    return page;
}

// The id text is escaped, so any text may be passed.
std::string notFound(const std::string &idText, const std::string &nonce)
{
    return head(Text::product, nonce) + "<p class=\"message\">" + Text::notFound +
           htmlEscape(idText) + "</p>\n</body>\n</html>\n";
}

// Carries no nonce and no style, so it needs no policy header and reads as a generic server error
// page.
std::string faultPage()
{
    return "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>"
           "<body><h1>Internal Server Error</h1></body></html>\n";
}

} // namespace ferulo::ReleasePage
