#pragma once
// The two contact buttons: stop the level sound, then one request to the desktop.

#include <string>

struct Shell;

// The exact texts handed to the desktop: the website as shown on control 12,
// and "mailto:" + address + "?Subject=Frage:%20": the subject "Frage: " with
// its trailing blank written as a URI writes it, since some mail handlers
// trim a raw one.
std::string WebsiteTarget();
std::string MailTarget();

void OpenWebsiteLink(Shell& shell);
void OpenMailLink(Shell& shell);
