// Defaults of the address-sanitizer build of these tests (the environment's
// ASAN_OPTIONS add to them): the one exemption the media libraries need.
extern "C" const char* __asan_default_options()
{
    return "suppressions=" KT_TEST_DATA_DIR "/asan.supp";
}
