// registration.cpp: a thread's registration with the process-environment service, and the areas that name it.
#include "runtime/registration.h"

namespace pnb {

int KivRegistration::setup(uint16_t mode) {
    int rc = kivSetup(mode, work_, registration_, status_);
    registered_ = rc == 0;
    return rc;
}

void KivRegistration::tag(const char* text) { kivSetUserTag(text, status_); }

void KivRegistration::unset() {
    if (!registered_) return;
    registered_ = false;
    kivUnset(registration_, status_);
}

}  // namespace pnb
