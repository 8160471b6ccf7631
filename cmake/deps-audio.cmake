# Audio capture talks to the sound server (PulseAudio or PipeWire's pulse server).
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(vesko_lib PUBLIC PkgConfig::PULSE)
