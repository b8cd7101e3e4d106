#pragma once
// A pseudo-terminal pair in raw mode for tests: the code under test opens the
// slave path as its serial port; the test plays the device on the master.

#include <string>

class PtyPair {
 public:
  PtyPair();   // aborts the test process when no pty can be had
  ~PtyPair();  // closes both ends
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int MasterFd() const { return master_; }
  const std::string& SlavePath() const { return slavePath_; }
  // Closing the master makes the slave side see a hang-up, as an unplugged device.
  void CloseMaster();
  // Keeps a slave descriptor open so that the master does not report a
  // hang-up before the code under test has opened the slave; CloseHold()
  // drops it.
  void CloseHold();

 private:
  int master_ = -1;
  int hold_ = -1;
  std::string slavePath_;
};
