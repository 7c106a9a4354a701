// A stand-in for the media engine: runs the control client on an engine thread, prints
// every handler call to stdout, answers some requests, and exits when the link ends.
// Used by the end-to-end tests with the Python control peer.
//   hvc_engine_double host:port [config.ini]
#include <sys/resource.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "HalvoxControl/HvcClient.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtNet/HostAddr.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

using namespace HalvoxControl;

namespace {

// std::endl flushes each line, so a test reading this output through a pipe sees an event as soon
// as it is printed, not when a buffer fills.
void Print(const std::string& line)
{
    std::cout << line << std::endl;
}

// The second field of statm is the resident set in pages, and the factor 4 takes a page as 4 KB:
// 250 pages give 1000. If the file cannot be read, the result is 0.
long RssKb()
{
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * 4;
}

// Splits each line at its first '=', so "a = b=c" gives key "a" with value "b=c". Lines without
// '=' are skipped, a repeated key keeps its last value, and a file that cannot be opened gives an
// empty map.
std::map<std::string, std::string> ReadConfig(const std::string& path)
{
    std::map<std::string, std::string> res;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        res[Utils::Trim(line.substr(0, eq))] = Utils::Trim(line.substr(eq + 1));
    }
    return res;
}

// Receives the client's events and replies through the same client. Each handler prints its call
// first, so the line is out before any reply is sent.
class Engine : public iCore::MsgObject, public IHvcClientEvents
{
public:
    Engine(const TranspSettings& settings, const std::map<std::string, std::string>& config)
        : MsgObject(OwnedByThread), m_log(KtLogV2::RootLog(), "Halvox"), m_config(config)
    {
        // An absent key gives nullopt, which keeps it distinct from a key present with an empty
        // value. The lambda reads m_config through this, so it must not be called after the Engine
        // is gone.
        RawConfigFn raw = [this](const std::string& key) -> std::optional<std::string> {
            auto it = m_config.find(key);
            if (it == m_config.end()) return std::nullopt;
            return it->second;
        };
        m_client = CreateHvcClient(m_log, this, &settings, raw);
    }

    // Every state other than Connected counts as the end of the link and leads to shutdown,
    // whether it was a plain disconnect or an error.
    void OnStateChanged() override
    {
        const TranspState state = m_client->GetTranspState();
        Print("state " + Utils::UnicodeToUtf8(state.Text()));
        if (state.Is(TranspState::Connected)) {
            Print("rss " + std::to_string(RssKb()));
            ClientInfo info;
            info.m_jsonInfo = L"{\"engine\":\"double\"}";
            m_client->SendClientInfo(info);
            return;
        }
        // The shutdown is posted as a message so that Disconnect does not run inside the client's
        // own callback. Stop comes last, after the exit line is printed, because it lets main go
        // on to "done".
        PutMsgToThread(iCore::MakeFunctorMsg(this, [this] {
                           m_client->Disconnect();
                           rusage u{};
                           // On Linux ru_maxrss is the peak resident size in kilobytes, the same
                           // unit as the "rss" line printed on connect.
                           getrusage(RUSAGE_SELF, &u);
                           Print("exit maxrss " + std::to_string(u.ru_maxrss));
                           getMsgThread().Stop();
                       }),
                       false);
    }

    // Prints only the lengths of the SDP texts, since an SDP spans several lines and would break
    // the one-line-per-call output.
    void OnStartStream(const StreamStartData& m) override
    {
        Print("call OnStartStream " + m.m_name + " " + std::to_string(m.m_localSdp.size()) + " " +
              std::to_string(m.m_remoteSdp.size()));
    }
    // The stream name picks the scenario: "error" sends an error back, "disconnect" ends the link
    // and then tries to send, and other names are only printed.
    void OnStopStream(const StreamStopData& m) override
    {
        Print("call OnStopStream " + m.m_name);
        if (m.m_name == "error") {
            Error e;
            // The last character is outside ASCII, so the text reaches the peer intact only if
            // wide characters are encoded properly.
            e.m_err = L"stream error \u00e9";
            m_client->SendError(e);
        } else if (m.m_name == "disconnect") {
            m_client->Disconnect();
            Error e;
            e.m_err = L"after disconnect";
            m_client->SendError(e); // must not reach the peer
        }
    }
    void OnGlobalStateChanged(const GlobalState& m) override
    {
        Print("call OnGlobalStateChanged " + std::to_string(m.m_muted) + " " + std::to_string(m.m_micTrackiinkEnabled));
    }
    void OnSendDtmf(const DtmfData& m) override { Print("call OnSendDtmf " + m.m_streamName + " " + m.m_digits); }
    // Nothing is played: completion is reported at once, with m_withOffset choosing the event type
    // and the player's name as sender.
    void OnCreateDtmfPlayer(const DtmfPlayer& m) override
    {
        Print("call OnCreateDtmfPlayer " + m.m_name + " " + m.m_dtmf + " " + std::to_string(m.m_withOffset));
        ClientEvent e;
        e.m_sender = m.m_name;
        e.m_type = ClientEventType(m.m_withOffset ? ClientEventType::DtmfOffsPlayCompleted
                                                  : ClientEventType::DtmfPlayCompleted);
        m_client->SendEvent(e);
    }
    // The reply does not depend on m_start, so a request with either value yields one detection
    // event.
    void OnSetDtmfDetector(const DtmfDetector& m) override
    {
        Print("call OnSetDtmfDetector " + m.m_name + " " + std::to_string(m.m_start));
        ClientEvent e;
        e.m_sender = m.m_name;
        e.m_type = ClientEventType(ClientEventType::DtmfDetected);
        e.m_data = {"5", "#"};
        m_client->SendEvent(e);
    }
    void OnSetAudioDevice(const SetAudioDeviceRequest& m) override
    {
        Print("call OnSetAudioDevice " + Utils::UnicodeToUtf8(m.m_microphone.m_pjName) + " " +
              Utils::UnicodeToUtf8(m.m_speaker.m_uiName));
        AudioDeviceListUpdate u;
        u.m_speakers.m_devices = {m.m_speaker};
        // Index 0 is the only entry of the one-element list built above.
        u.m_speakers.m_default = 0;
        u.m_microphones.m_devices = {m.m_microphone};
        u.m_microphones.m_input = true;
        m_client->SendAudioDeviceListUpdate(u);
    }
    void OnSetSpkDigitalLevel(const SetSpkDigitalLevel& m) override
    {
        Print("call OnSetSpkDigitalLevel " + std::to_string(m.m_level));
    }
    void OnSetMicDigitalLevel(const SetMicDigitalLevel& m) override
    {
        Print("call OnSetMicDigitalLevel " + std::to_string(m.m_level));
    }
    void OnSetDevVolume(const DevVolume& m) override
    {
        Print("call OnSetDevVolume " + std::to_string(m.m_deviceType) + " " + Utils::UnicodeToUtf8(m.m_deviceName));
        // Sends the request back unchanged, so the peer can compare what it sent with what
        // returns.
        m_client->SendPlatformDevLevelChaned(m);
    }
    void OnMicLevelTrackingEnable(const MicLevelTrackingEnable& m) override
    {
        Print("call OnMicLevelTrackingEnable " + std::to_string(m.m_enable));
        m_client->SendMicTracking(42);
    }
    void OnAgcEnable(const AgcCtrl& m) override { Print("call OnAgcEnable " + std::to_string(m.m_enable)); }
    void OnPlayFile(const TestAudioDev&) override { Print("call OnPlayFile"); }
    void OnSpkMp3(const SpkMp3Binary& m) override { Print("call OnSpkMp3 " + std::to_string(m.m_data.Size())); }

private:
    KtLogV2::Log m_log;
    std::map<std::string, std::string> m_config;
    std::unique_ptr<IHvcClient> m_client;
};

} // namespace

int main(int argc, char** argv)
{
    // Changes only character handling; number formatting keeps the C locale.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (argc < 2) {
        std::cerr << "usage: hvc_engine_double host:port|- [config.ini]\n";
        return 2;
    }
    KtLogV2::InitLogRoot();
    TranspSettings settings;
    const std::string addr = argv[1];
    // With "-" the settings stay default-constructed, and only the config callback can supply
    // values.
    if (addr != "-") {
        KtNet::Addr a(addr, "");
        settings = KtNet::HostAddr(a.Host(), a.Port());
    }
    std::map<std::string, std::string> config;
    if (argc > 2) config = ReadConfig(argv[2]);

    iCore::MsgThread thread("Halvox");
    // The Engine is built on the thread that owns it, so no pointer is kept here. The blocking
    // call returns only after the constructor has finished.
    iCore::MsgThreadFnBlocked(thread, [&] { new Engine(settings, config); });
    thread.Wait(-1, false);
    Print("done");
    return 0;
}
