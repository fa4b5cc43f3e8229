#pragma once

// Chooses Reno congestion control, which is never paced, for the TCP socket `fd` (see
// loopback_pacing.hpp for why); false when the kernel refuses.
bool choose_unpaced_congestion_control(int fd);
