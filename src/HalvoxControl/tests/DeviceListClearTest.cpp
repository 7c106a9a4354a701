#include <gtest/gtest.h>

#include "HalvoxControl/DataTypes.h"

using namespace HalvoxControl;

// A cleared device list is a new one: no default device (-1), not the first device.
TEST(AudioDeviceListClear, ClearedListsHaveNoDefault)
{
    AudioDeviceList list;
    EXPECT_EQ(-1, list.m_default);
    list.m_devices.resize(2);
    list.m_default = 1;
    list.m_input = true;
    list.Clear();
    EXPECT_EQ(-1, list.m_default);
    EXPECT_TRUE(list.m_devices.empty());
    EXPECT_FALSE(list.m_input);

    AudioDeviceListUpdate update;
    update.m_speakers.m_default = 0;
    update.m_microphones.m_default = 2;
    update.Clear();
    EXPECT_EQ(-1, update.m_speakers.m_default);
    EXPECT_EQ(-1, update.m_microphones.m_default);
}
