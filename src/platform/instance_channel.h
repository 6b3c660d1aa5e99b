#pragma once
// Where the running client listens for later starts of the program (the single-instance channel):
// a name only this user can create. Standard C++ only.
//
// Windows: the bare name, a named pipe, which the listener opens to this user only. Elsewhere: a
// socket in the user's private runtime folder when there is one, else "instance.sock" in the data
// folder; never the shared temporary folder, where another local user could take the name first.
//
// Threading: a plain function, any thread. Text is UTF-8.
#include <string>

namespace orvane {

// `name`: a plain name (letters, digits, '-'), per user and data folder. `data_dir`: the data
// folder. `runtime_dir`: the private runtime folder as the caller found it, or empty.
std::string instance_channel_name(const std::string& name, const std::string& data_dir, const std::string& runtime_dir);

}  // namespace orvane
