#pragma once

// The release page's login form: the element ids the client fills in and submits, and by which
// the settings check tells that page from any other web page.
namespace ReleasePageForm {

inline constexpr char UserId[] = "user";
inline constexpr char PasswordId[] = "password";
inline constexpr char FormId[] = "formulario";

} // namespace ReleasePageForm
