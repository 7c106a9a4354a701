// A thin-client host for the run command: the simulated thin client loads the real
// libWendrel.so, opens its channel and carries it over an inherited AF_UNIX
// SOCK_SEQPACKET descriptor (the desktop's end is the other side) until SIGTERM or
// SIGINT, then closes the plug-in as a host does.
//
//   wendrel_host <path of libWendrel.so> <descriptor>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SimClient.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: wendrel_host <libWendrel.so> <descriptor>\n");
        return 2;
    }
    char* end = nullptr;
    const long fd = std::strtol(argv[2], &end, 10);
    if (!*argv[2] || *end || fd < 0) {
        std::fprintf(stderr, "wendrel_host: bad descriptor '%s'\n", argv[2]);
        return 2;
    }
    // The signals wait for sigwait; every thread started below inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    WendrelTest::SimClient sim(argv[1], WendrelTest::SimConfig());
    sim.Polling(true);
    const int rc = sim.Open();
    if (rc != 0) {
        std::fprintf(stderr, "wendrel_host: the plug-in's open procedure answered %d\n", rc);
        return 1;
    }
    sim.StartChannel(int(fd));
    std::printf("open\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    const int closed = sim.Close();
    sim.StopChannel();
    std::printf("closed %d\n", closed);
    return closed == 0 ? 0 : 1;
}
