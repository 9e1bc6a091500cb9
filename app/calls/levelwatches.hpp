#pragma once
// Who shows the current call's sound levels. A view holds a watch while its meters are on
// screen; call control reads the levels only while one is held, so a call nobody looks at
// costs no reading and no redraw.
#include <QObject>

#include <memory>

class LevelWatches : public QObject {
    Q_OBJECT
public:
    // Held by a view while it shows levels; dropping it ends the watch.
    class Watch {
    public:
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        friend class LevelWatches;
        Watch() = default;
    };

    // The application's one set of watches (main thread).
    static LevelWatches& shared();

    [[nodiscard]] std::unique_ptr<Watch> watch();
    bool watched() const { return count_ > 0; }

signals:
    // The first watch began or the last one ended.
    void watchedChanged();

private:
    LevelWatches() = default;
    int count_ = 0;
};
