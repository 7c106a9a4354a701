#pragma once
// Records a source of the test's sound server (a sink's monitor, the test microphone)
// on a plain libpulse connection of its own: what the server itself carried, to judge
// the device loop against. Mono 16-bit at the given rate, in 10 ms blocks.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace PjTest {

class MonitorRecorder
{
public:
    // onBlock, when given, sees each block as it arrives, on the recorder's thread.
    // Throws when the server refuses the stream.
    explicit MonitorRecorder(const char* source, std::function<void(const int16_t*, size_t)> onBlock = {},
                             unsigned rate = 16000)
    {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
        const size_t block = rate / 100;
        pa_buffer_attr a{};
        a.maxlength = uint32_t(-1);
        a.fragsize = uint32_t(block * 2);
        int err = 0;
        m_s = pa_simple_new(nullptr, "MonitorRecorder", PA_STREAM_RECORD, source, "monitor", &spec, nullptr, &a, &err);
        if (!m_s) throw std::runtime_error(pa_strerror(err));
        m_thread = std::thread([this, block, onBlock = std::move(onBlock)] {
            std::vector<int16_t> buf(block);
            while (!m_quit.load()) {
                if (pa_simple_read(m_s, buf.data(), buf.size() * 2, nullptr) < 0) break;
                if (onBlock) onBlock(buf.data(), buf.size());
                std::lock_guard<std::mutex> lock(m_mutex);
                m_samples.insert(m_samples.end(), buf.begin(), buf.end());
            }
        });
    }
    ~MonitorRecorder()
    {
        m_quit = true;
        m_thread.join();
        pa_simple_free(m_s);
    }
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;
    std::vector<int16_t> Samples()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples;
    }

private:
    pa_simple* m_s = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
    std::mutex m_mutex;
    std::vector<int16_t> m_samples;
};

}  // namespace PjTest
