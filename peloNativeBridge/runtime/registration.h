// registration.h: a thread's registration with the process-environment service, and the areas that name it.
#pragma once

#include <cstdint>

#include "peloPlatform.h"

namespace pnb {

// One registration of the calling thread.  The service names it by what
// its setup wrote into the areas, so they stay here, unmoved, until the
// unset gives them back; a registration still held when its holder goes
// is unset then.  unset() comes from the thread that registered.
class KivRegistration {
public:
    constexpr KivRegistration() = default;
    ~KivRegistration() { unset(); }
    KivRegistration(const KivRegistration&) = delete;
    KivRegistration& operator=(const KivRegistration&) = delete;

    // The service's result: 0 when the calling thread is now registered.
    int setup(uint16_t mode);
    // Attaches text to the registration; what the service says is not used.
    void tag(const char* text);
    // Ends the registration, when there is one.
    void unset();

private:
    unsigned char work_[KIV_WORK_AREA_SIZE] = {};
    unsigned char registration_[KIV_WORK_AREA_SIZE] = {};
    unsigned char status_[KIV_STATUS_AREA_SIZE] = {};
    bool registered_ = false;
};

}  // namespace pnb
