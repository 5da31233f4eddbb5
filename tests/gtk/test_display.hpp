#pragma once
// Each test process gets its own X server and its own home, so tests run side
// by side never see each other's windows or web storage.

#include <filesystem>
#include <string>

namespace pixmoor::gtk_test {

class TestDisplay {
 public:
  // Starts Xvfb on a free display, sets DISPLAY, and points HOME and the XDG
  // folders at a new temporary folder. Throws when Xvfb does not start.
  TestDisplay();
  ~TestDisplay();
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  int pid_ = -1;
  std::string name_;
  std::filesystem::path home_;
};

// The display of this test process, started on first use and ended at exit.
TestDisplay& shared_display();

// Points HOME and the XDG folders of this process at home.
void use_home(const std::filesystem::path& home);

}  // namespace pixmoor::gtk_test
