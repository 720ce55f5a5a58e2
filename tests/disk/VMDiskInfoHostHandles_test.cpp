// NBD handles per ESX host against the disk kit stand-in: the job's maximum,
// throttling and lazy reopens, opens the kit refuses for its NBD limit,
// volume-mount handles, releases and closing a VM's NBD handles; the maximum
// the disk-stream reservations move; hosts without NFC.
#include <gtest/gtest.h>

#include "platform/vddk/VddkControl.h"
#include "tests/disk/KitWorldFixture.h"

using ZxTest::DiskInfoProbe;

namespace {
// The host the disks are opened on: an address, so that explaining a failed
// open never waits for a name server.
const char kHost[] = "127.0.0.1";

class HostHandlesTest : public ZxTest::KitWorldTest {
protected:
    // The world's machine with three disks, connected in "nbd".
    void StartNbd(const std::string& settings = std::string()) {
        // The two sizes in braces add two disks to the machine's first one, so indexes 0 to 2 are
        // valid in Open.
        StartKit(settings, "", "", "", {1 << 20, 1 << 20});
        ASSERT_TRUE(ConnectVM("", VCB_TRANSPORT_NBD));
    }
    // Turns a zero-based index into the names the machine uses: index 1 opens "disk2" with id
    // "2001" from the second disk's file. A volumeMount handle is accounted for differently from
    // an ordinary one, see the test on volume mounts.
    bool Open(size_t index, bool volumeMount = false) {
        VMInfoStructs::SDatastoreInfo ds;
        ds.strName = "ds1";
        ds.strType = "VMFS";
        return m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "disk" + std::to_string(index + 1),
                                m_vm->disks[index].strFile, "200" + std::to_string(index), kHost, ds,
                                DiskProvisioningNotGiven, true, volumeMount, "");
    }
    // The index is the place in m_disks, not the number given to Open. The two agree only while
    // disks are opened in the order 0, 1, 2 and each open succeeds, since a failed open adds no
    // entry. An index past the end throws.
    CVMDiskInfoDiskHandle* Disk(size_t index) { return VMHandle()->m_disks.at(index); }
    // Returns a copy, so a later open or close does not change a list already taken. The oldest
    // handle is in front and the newest at the back. A host without arguments gives an empty list
    // too, so an empty result does not tell the two cases apart.
    std::list<CVMDiskInfoDiskHandle*> HostList() {
        CVMHostDiskArgs* args = m_info->HostArgs(kHost);
        return args ? *args->m_pDiskHandles : std::list<CVMDiskInfoDiskHandle*>();
    }
};

TEST(NBDMaximumTest, ReservationsMoveTheMaximumBetweenTheMinimumAnd52AndRestoresUse20) {
    // Traced by row: 1 + 100 is cut to 52, 4 + 3 gives 7, both restores end at 20 whatever they
    // start from, 30 - 100 stops at the minimum 5, and 10 - 3 gives 7.
    struct Step {
        const char* name;
        int64_t minimum, startMax;
        int increment;  // > 0: IncrementMaxNDBHandlesAllowed; < 0: Decrement by -n
        // Read for raising only: the decrement takes no such argument, so the value in the last
        // two rows has no effect.
        bool backup;
        int64_t expected;
    } steps[] = {
        {"raised to the ceiling", 1, 1, 100, true, 52},
        {"by the count", 4, 4, 3, true, 7},
        {"a restore uses 20 even from 52", 1, 52, 1, false, 20},
        {"a restore uses 20 from below", 1, 3, 1, false, 20},
        {"lowered to the minimum, not below", 5, 30, -100, true, 5},
        {"lowered by the count", 1, 10, -3, true, 7},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // A new object for each row, so that no maximum carries over from the row before.
        DiskInfoProbe info;
        info.SetNBDLimits(s.minimum, s.startMax);
        // The sign picks the call and is removed again: -3 becomes a decrement by 3.
        EXPECT_TRUE(s.increment > 0 ? info.IncrementMaxNDBHandlesAllowed(s.increment, s.backup)
                                    : info.DecrementMaxNDBHandlesAllowed(-s.increment));
        EXPECT_EQ(s.expected, info.getMaxNDBHandlesAllowed());
    }
}

TEST(NFCDisabledHostsTest, AHostIsMarkedOnceAndStaysMarked) {
    ZxTest::RunInChild([] {
        EvLogCapture log;
        EXPECT_FALSE(CVMDiskInfo::IsHostMarkedAsNFCDisabled("esx7"));
        CVMDiskInfo::MarkHostAsNFCDisabled("esx7");
        CVMDiskInfo::MarkHostAsNFCDisabled("esx7");
        EXPECT_TRUE(CVMDiskInfo::IsHostMarkedAsNFCDisabled("esx7"));
        // Host names are compared with their case, so a host must be asked for exactly as it was
        // marked.
        EXPECT_FALSE(CVMDiskInfo::IsHostMarkedAsNFCDisabled("ESX7"));
        // The lines are counted because Contains could not tell one message from two. The second
        // mark must add no line.
        size_t marks = 0;
        for (const auto& line : log.Lines())
            if (line.text.find("Marking host [esx7] as NFC disabled") != std::string::npos) ++marks;
        EXPECT_EQ(1u, marks);
    });
}

TEST_F(HostHandlesTest, AtTheMaximumTheOldestHandleClosesAndReopensOnItsNextUse) {
    ZxTest::RunInChild([&] {
        StartNbd();  // no setting: at most one NBD handle per host
        ASSERT_TRUE(Open(0));
        ASSERT_TRUE(Open(1));
        EXPECT_FALSE(Disk(0)->m_bOpen);
        EXPECT_TRUE(Disk(1)->m_bOpen);
        EXPECT_EQ(nullptr, Disk(0)->m_hDisk);
        // The kit's own count shows that the first handle was really closed, not just flagged as
        // closed.
        EXPECT_EQ(1u, m_kit->Counter("openDisks"));
        EXPECT_EQ(std::list<CVMDiskInfoDiskHandle*>{Disk(1)}, HostList());

        // Using the first disk again reopens it and closes the second.
        VixDiskLibHandle first = m_info->GetVIXDiskHandle(Disk(0));
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(first, Disk(0)->m_hDisk);
        EXPECT_TRUE(Disk(0)->m_bOpen);
        EXPECT_FALSE(Disk(1)->m_bOpen);
        EXPECT_EQ(1u, m_kit->Counter("openDisks"));
        EXPECT_EQ(std::list<CVMDiskInfoDiskHandle*>{Disk(0)}, HostList());
        // An open handle is given as it is.
        EXPECT_EQ(first, m_info->GetVIXDiskHandle(Disk(0)));
        // Two opens and one reopen make three. The request just above for the handle already open
        // added none.
        EXPECT_EQ(3u, m_kit->Counter("opens"));

        // A reservation lets both stay open.
        m_info->IncrementMaxNDBHandlesAllowed(1, true);
        // The maximum is now 1 + 1 = 2 and one handle is open, so this reopen has room and closes
        // nothing.
        ASSERT_NE(nullptr, m_info->GetVIXDiskHandle(Disk(1)));
        EXPECT_TRUE(Disk(0)->m_bOpen);
        EXPECT_EQ(2u, m_kit->Counter("openDisks"));
        // Asynchronous requests were waited for before each close.
        EXPECT_EQ(2u, m_kit->Counter("VixDiskLib_Wait"));
        // Two closes have happened so far, one for the second disk's open and one for the first
        // disk's reopen. Neither may leave a request pending in the kit.
        EXPECT_EQ(0u, m_kit->Counter("closesWithPending"));

        EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
        EXPECT_EQ(0u, m_kit->Counter("openDisks"));
        EXPECT_TRUE(HostList().empty());
    });
}

// Here the kit's limit is the obstacle, not the job's maximum. With a limit of 2, the third open
// is refused once, older handles are closed from the front of the list, and the second try
// succeeds.
TEST_F(HostHandlesTest, AnOpenTheKitRefusesClosesTheHostsOldestHandlesAndTriesAgain) {
    struct Case {
        const char* name;
        const char* settings;
        // By default up to three handles may go, but just two are there, so both close. With the
        // setting at 1 only the oldest closes, which already makes room under the limit of 2.
        std::vector<bool> openAfter;  // disks 1 and 2 after disk 3 opened
    } cases[] = {
        {"up to three closed by default", "", {false, false}},
        {"one as the setting says", "nVIXDiskCloseHandlesOnError=1\n", {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZxTest::RunInChild([&] {
            StartNbd(c.settings);
            // A maximum of 10 keeps the job's own throttling out of the way, so that the third
            // open reaches the kit's limit.
            m_info->SetNBDLimits(1, 10);
            m_kit->SetNbdDiskLimit(2);
            ASSERT_TRUE(Open(0));
            ASSERT_TRUE(Open(1));
            EvLogCapture log;
            ASSERT_TRUE(Open(2));
            EXPECT_EQ(1u, m_kit->Counter("nbdLimitRefusals"));
            EXPECT_TRUE(log.Contains("Close connections"));
            EXPECT_EQ(c.openAfter[0], Disk(0)->m_bOpen);
            EXPECT_EQ(c.openAfter[1], Disk(1)->m_bOpen);
            EXPECT_TRUE(Disk(2)->m_bOpen);
            EXPECT_EQ(Disk(2), HostList().back());
            // The list and the kit must agree after the retry: one handle in the first case, two
            // in the second.
            EXPECT_EQ(HostList().size(), m_kit->Counter("openDisks"));
        });
    }
}

TEST_F(HostHandlesTest, AnOpenThatKeepsFailingEndsWhenNoHandleIsLeftToClose) {
    ZxTest::RunInChild([&] {
        StartNbd();
        m_info->SetNBDLimits(1, 10);
        ASSERT_TRUE(Open(0));
        ASSERT_TRUE(Open(1));
        // The count of -1 makes the failure last, so the retry fails like the first try. It
        // applies to the third disk's path only.
        m_kit->ScriptFailure("VixDiskLib_Open", m_vm->disks[2].strFile, ZXVDDKSIM_E_FILE_ERROR, 0, -1);
        EvLogCapture log;
        // Both other handles are closed after the first failure. The second failure finds the list
        // empty, and that ends the loop.
        EXPECT_FALSE(Open(2));
        EXPECT_TRUE(log.Contains("Failed to open disk handle for [" + m_vm->disks[2].strFile + "]"));
        EXPECT_TRUE(log.Contains("Failed to open disk handle for disk [" + m_vm->disks[2].strFile + "] host [" +
                                 kHost + "]"));
        // Tried once, then once more after closing both other handles.
        EXPECT_EQ(4u, m_kit->Counter("VixDiskLib_Open"));
        EXPECT_FALSE(Disk(0)->m_bOpen);
        EXPECT_FALSE(Disk(1)->m_bOpen);
        EXPECT_EQ(0u, m_kit->Counter("openDisks"));
        // Disks closed to make room keep their entries and can be reopened. The disk that failed
        // gets no entry, but its path is remembered.
        EXPECT_EQ(2u, VMHandle()->m_disks.size());
        EXPECT_EQ(1u, VMHandle()->m_failedDiskPaths.count(m_vm->disks[2].strFile));
    });
}

TEST_F(HostHandlesTest, VolumeMountHandlesAreCountedNotListedAndNeverClosedByThrottling) {
    ZxTest::RunInChild([&] {
        StartNbd();
        EvLogCapture log;
        ASSERT_TRUE(Open(0, true));
        // Throttling picks what it closes from the list. A volume-mount handle is kept out of it
        // and only counted here, so it cannot be picked.
        EXPECT_EQ(1u, m_info->HostArgs(kHost)->m_nPinned);
        EXPECT_TRUE(log.Contains("Incrementing Volume mount count for host [127.0.0.1] to [1]"));
        EXPECT_TRUE(HostList().empty());
        // The count alone reaches the maximum: the next open closes nothing.
        ASSERT_TRUE(Open(1));
        EXPECT_TRUE(Disk(0)->m_bOpen);
        EXPECT_TRUE(Disk(1)->m_bOpen);
        // Two handles are open although the maximum is 1: with nothing listed to close, the open
        // goes ahead, so the maximum can be exceeded.
        EXPECT_EQ(2u, m_kit->Counter("openDisks"));
        // The third open closes the listed one only.
        ASSERT_TRUE(Open(2));
        EXPECT_TRUE(Disk(0)->m_bOpen);
        EXPECT_FALSE(Disk(1)->m_bOpen);
        EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
        // The host's arguments outlive its handles, so the count can still be read after the
        // close.
        EXPECT_EQ(0u, m_info->HostArgs(kHost)->m_nPinned);
        EXPECT_TRUE(log.Contains("Decrementing Volume mount count for host [127.0.0.1] to [0]"));
        EXPECT_EQ(0u, m_kit->Counter("openDisks"));
    });
}

TEST_F(HostHandlesTest, ReleaseAndClosingTheVMsNBDHandlesCloseWithoutForgettingTheDisks) {
    ZxTest::RunInChild([&] {
        StartNbd();
        m_info->SetNBDLimits(1, 10);
        ASSERT_TRUE(Open(0));
        ASSERT_TRUE(Open(1));
        VmdkHandle handle{};
        ASSERT_TRUE(m_info->GetDiskHandle(m_vm->strName, m_vm->strGuid, "disk1", handle));
        EXPECT_TRUE(m_info->ReleaseDiskHandle(handle));
        EXPECT_FALSE(Disk(0)->m_bOpen);
        // The release also takes the handle off the host's list, so it no longer counts towards
        // the maximum.
        EXPECT_EQ(std::list<CVMDiskInfoDiskHandle*>{Disk(1)}, HostList());
        // Released again, or a pair that is not ours: nothing to do.
        const uint64_t closes = m_kit->Counter("closes");
        EXPECT_TRUE(m_info->ReleaseDiskHandle(handle));
        // The machine is right, but the disk pointer is the address of a local variable and
        // matches no open disk. It may only be compared, not followed.
        VmdkHandle stale{handle.pVMHandle, &handle};
        EXPECT_TRUE(m_info->ReleaseDiskHandle(stale));
        EXPECT_EQ(closes, m_kit->Counter("closes"));
        EXPECT_EQ(2u, VMHandle()->m_disks.size());
        // The next use reopens it.
        EXPECT_NE(nullptr, m_info->GetVIXDiskHandle(Disk(0)));

        // Both disks are open at this point, as the first was reopened just above.
        EXPECT_TRUE(m_info->CloseAllNBDConnectionsForVM(m_vm->strName, m_vm->strGuid));
        EXPECT_FALSE(Disk(0)->m_bOpen);
        EXPECT_FALSE(Disk(1)->m_bOpen);
        EXPECT_EQ(0u, m_kit->Counter("openDisks"));
        EXPECT_TRUE(HostList().empty());
        // An unknown machine is an error here, whereas releasing an unknown pair counts as
        // success.
        EXPECT_FALSE(m_info->CloseAllNBDConnectionsForVM("other", "guid"));
    });
}
}  // namespace
