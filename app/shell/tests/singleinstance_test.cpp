// The running instance's socket: a flood of idle, oversized or foreign connections is cut,
// and a real launch still gets its URLs through.
#include "shell/singleinstance.hpp"
#include "shell/tests/support.hpp"

#include <QDir>
#include <QFile>

#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using shelltest::within;

int connectRaw() {
    const QByteArray path = QFile::encodeName(SingleInstance::runtimeFolder() + "/instance.sock");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SingleInstanceTest, AFloodOfIdleAndOversizedConnectionsIsCutAndALaunchStillGetsThrough) {
    QDir().mkpath(SingleInstance::runtimeFolder());
    QFile::setPermissions(SingleInstance::runtimeFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    SingleInstance instance;
    QString error;
    ASSERT_TRUE(instance.listen(&error)) << error.toStdString();
    QList<QStringList> received;
    QObject::connect(&instance, &SingleInstance::launched, [&](const QStringList& urls) { received << urls; });

    // Idle connections that never finish, and one that sends more than any launch would.
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i)
        if (const int fd = connectRaw(); fd >= 0) idle.push_back(fd);
    const int big = connectRaw();
    ASSERT_GE(big, 0);
    const QByteArray junk((SingleInstance::kMaxUrlBytes + 1) * SingleInstance::kMaxUrlsPerLaunch + 64, 'x');
    ::send(big, junk.constData(), static_cast<size_t>(junk.size()), MSG_NOSIGNAL | MSG_DONTWAIT);

    std::atomic<int> handed{-1};
    std::thread launch([&] {
        QStringList urls{"tel:201"};
        for (int i = 0; i < 40; ++i) urls << "tel:" + QString::number(300 + i);  // more than one launch carries
        handed = SingleInstance::handOver(urls, std::chrono::seconds(8)) ? 1 : 0;
    });
    const bool finished = within(10000, [&] { return handed >= 0; });
    launch.join();
    for (int fd : idle) ::close(fd);
    ::close(big);
    ASSERT_TRUE(finished);
    EXPECT_EQ(handed, 1);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0].size(), SingleInstance::kMaxUrlsPerLaunch);
    EXPECT_EQ(received[0].first(), "tel:201");
}

TEST(SingleInstanceTest, ALaunchWithNothingToHandOverAsksForTheWindow) {
    QDir().mkpath(SingleInstance::runtimeFolder());
    SingleInstance instance;
    ASSERT_TRUE(instance.listen());
    QList<QStringList> received;
    QObject::connect(&instance, &SingleInstance::launched, [&](const QStringList& urls) { received << urls; });
    std::atomic<int> handed{-1};
    std::thread launch([&] { handed = SingleInstance::handOver({}, std::chrono::seconds(5)) ? 1 : 0; });
    within(6000, [&] { return handed >= 0; });
    launch.join();
    EXPECT_EQ(handed, 1);
    ASSERT_EQ(received.size(), 1);
    EXPECT_TRUE(received[0].isEmpty());
}

// A launch that finds nobody listening and nobody holding the lock (the instance it saw
// ended) stops waiting at once, so it can start in that instance's place.
TEST(SingleInstanceTest, AHandOverStopsWaitingOnceNoInstanceHoldsTheLock) {
    QDir().mkpath(SingleInstance::runtimeFolder());
    const auto start = std::chrono::steady_clock::now();
    QString error;
    EXPECT_FALSE(SingleInstance::handOver({"tel:201"}, SingleInstance::kHandOverWait, &error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, SingleInstance::kHandOverWait / 2) << error.toStdString();
    EXPECT_EQ(error, "no instance is running any more");
}

}  // namespace
