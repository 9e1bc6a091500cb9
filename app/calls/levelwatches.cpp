/*
 * Counts the live watches and signals only when the count leaves zero or returns to it, however
 * many views overlap in between.
 */
#include "calls/levelwatches.hpp"

LevelWatches& LevelWatches::shared() {
    static auto* watches = new LevelWatches;
    return *watches;
}

std::unique_ptr<LevelWatches::Watch> LevelWatches::watch() {
    if (count_++ == 0) emit watchedChanged();
    return std::unique_ptr<Watch>(new Watch);
}

LevelWatches::Watch::~Watch() {
    LevelWatches& watches = shared();
    if (--watches.count_ == 0) emit watches.watchedChanged();
}

#include "moc_levelwatches.cpp"
