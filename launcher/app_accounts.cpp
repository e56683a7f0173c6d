// The page's account operations, handed to the session, and what the page
// shows of the session.
#include "launcher/app.h"

namespace vorn::launcher {

std::string accountPageAddress(std::string_view website, std::string_view page) {
  if (!website.empty() && website.back() == '/') website.remove_suffix(1);
  std::string url = std::string(website) + "/account/";
  if (!page.empty()) url += std::string(page) + "/";
  return url;
}

void App::sessionChanged(SessionChange c) {
  std::lock_guard lk(mu_);
  // Read now rather than handed over: of two changes told at once, the one
  // that comes last copies the newest state.
  view_.Account = session_->account();
  if (c == SessionChange::SignedIn) fixChannel();
  // Renewals and their failures show at the next push.
  if (c == SessionChange::SignedIn || c == SessionChange::SignedOut) emit();
}

void App::restoreSession() {
  session_->restore(shellContext());
}

Status App::SignIn(std::string login, std::string password) {
  auto st = session_->signIn(shellContext(), login, std::move(password));
  if (st) Refresh();
  return st;
}

void App::SignOut() {
  session_->signOut();
  Refresh();
}

std::string App::gameTicket() {
  return session_->gameTicket(shellContext());
}

void App::OpenAccountPage(std::string page) {
  OpenURL(accountPageAddress(brand_.Website, page));
}

Status App::ResendVerification() {
  return session_->resendVerification(shellContext());
}

}  // namespace vorn::launcher
