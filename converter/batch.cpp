// Batches: each file converted on one of the program's threads, through the
// library's decoder, with its own descriptors and buffers. The program's
// streams and pm_error are shared and end the program, so nothing here
// after the start uses them: every failure is one file's.
#include "batch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "imagelib.h"
#include "platform.h"
#include "printable.h"
#include "xim.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif

namespace fs = std::filesystem;

namespace {

std::string Quoted(const std::string& name) { return "'" + Printable(name) + "'"; }

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool EndsWithXim(const std::string& name) {
  return name.size() > 4 && Lower(name.substr(name.size() - 4)) == ".xim";
}

// One file of the batch: where it is read from, as the messages name it,
// and where its outputs go, relative to the batch's directory.
struct BatchFile {
  std::string input;
  fs::path image;       // relative
  fs::path alpha;       // relative; empty without an alpha suffix
  std::string refused;  // the line that refuses it before any conversion
};

enum class Outcome { kConverted, kDamaged, kFailed };

// ---- Temporaries in flight, which an ending signal removes. Each worker
// lists its own in a slot of its own, under the slot's lock, which it holds
// while it makes or renames one and which no other worker takes, so that
// the workers never wait on each other. The signal's thread marks the
// batch as ending and then takes every slot's lock, for good: once it holds
// a slot, that worker makes or renames no temporary again, and the slot
// lists every temporary it has made.

struct InFlightSlot {
  std::mutex lock;
  std::vector<std::string> paths;
};

struct InFlight {
  std::mutex lock;  // over the slots' list
  std::atomic<bool> ending{false};
  std::deque<InFlightSlot> slots;
};

InFlight& Flight() {
  static auto* flight = new InFlight;  // never destroyed: the signal's thread may outlive main
  return *flight;
}

// A slot for each of `count` workers, made before they start.
std::vector<InFlightSlot*> NewSlots(std::size_t count) {
  InFlight& flight = Flight();
  const std::lock_guard<std::mutex> held(flight.lock);
  std::vector<InFlightSlot*> slots;
  for (std::size_t i = 0; i < count; ++i) slots.push_back(&flight.slots.emplace_back());
  return slots;
}

#if !defined(_WIN32)
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,
                                  SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ};

// The ending signals whose action is still the default: one ignored at the
// start stays ignored, one with a handler (a sanitizer's) keeps it.
sigset_t EndingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : kEndingSignals) {
    struct sigaction action {};
    if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_DFL &&
        (action.sa_flags & SA_SIGINFO) == 0) {
      sigaddset(&set, number);
    }
  }
  return set;
}

// Blocks the ending signals in every thread of the batch (they inherit the
// mask) and takes them on one thread of its own, which removes the
// temporaries in flight and then ends the program by the signal. A write
// to a closed pipe that raises SIGPIPE on a worker fails with EPIPE
// instead.
void WatchEndingSignals() {
  static const sigset_t set = EndingSet();
  bool any = false;
  for (const int number : kEndingSignals) any = any || sigismember(&set, number) == 1;
  if (!any) return;
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    int number = 0;
    if (sigwait(&set, &number) != 0) return;
    InFlight& flight = Flight();
    flight.lock.lock();  // held until the end, as is every slot's
    flight.ending = true;
    for (InFlightSlot& slot : flight.slots) {
      slot.lock.lock();
      for (const std::string& path : slot.paths) unlink(path.c_str());
    }
    signal(number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    pthread_kill(pthread_self(), number);
    std::_Exit(128 + number);
  }).detach();
}
#else
// Ctrl-C, Ctrl-Break and the console's closing end the program as they
// did, once the temporaries in flight are gone. The handler runs on a
// thread the system starts; each temporary is open for deletion by any
// handle (OpenTemporary), so it goes while a worker still writes it, for
// good when the process's handles close. A console whose Ctrl-C is
// ignored (a process started in a group of its own) never calls it.
BOOL WINAPI EndOnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  InFlight& flight = Flight();
  flight.lock.lock();  // held until the end, as is every slot's
  flight.ending = true;
  for (InFlightSlot& slot : flight.slots) {
    slot.lock.lock();
    for (const std::string& path : slot.paths) DeleteFileA(path.c_str());
  }
  // As the console's own handler ends a program, with its status; ended at
  // once, as no other thread may run on and no library may clean up after
  // threads stopped anywhere.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

void WatchEndingSignals() { SetConsoleCtrlHandler(EndOnConsoleEvent, TRUE); }
#endif

// What a worker keeps from one file to the next: its slot of temporaries
// and its outputs' buffers, made once.
struct Worker {
  InFlightSlot* slot = nullptr;
  std::vector<std::uint8_t> image_buffer;
  std::vector<std::uint8_t> alpha_buffer;
};

// A new temporary, which an ending signal can remove while it is open;
// -1 with errno set.
int OpenTemporary(const std::string& path) {
#if defined(_WIN32)
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromSystemError(GetLastError());
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    DeleteFileA(path.c_str());
  }
  return fd;
#else
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY | O_CLOEXEC, 0666);
#endif
}

// An output being written aside: a temporary beside its final name, with a
// buffer (its worker's) in front of its descriptor.
struct AsideOutput {
  fs::path final_path;
  std::string temporary;
  InFlightSlot* slot = nullptr;
  int fd = -1;
  int error = 0;  // the first write error, an errno value
  std::uint8_t* buffer = nullptr;
  std::size_t size = 0;
  std::size_t used = 0;

  AsideOutput() = default;
  AsideOutput(const AsideOutput&) = delete;
  AsideOutput& operator=(const AsideOutput&) = delete;
  ~AsideOutput() { Discard(); }

  void WriteOut(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0 && error == 0) {
      const auto wrote =
          write(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(count, 1U << 30)));
      if (wrote < 0) {
        if (errno != EINTR) error = errno;
        continue;
      }
      if (wrote == 0) {
        error = EIO;
        break;
      }
      bytes += wrote;
      count -= static_cast<std::size_t>(wrote);
    }
  }
  // Room for `count` bytes (at most the buffer's size) that count as written.
  std::uint8_t* Space(std::size_t count) {
    if (size - used < count) {
      WriteOut(buffer, used);
      used = 0;
    }
    std::uint8_t* at = buffer + used;
    used += count;
    return at;
  }
  bool Close() {
    WriteOut(buffer, used);
    used = 0;
    if (fd >= 0 && close(fd) != 0 && error == 0) error = errno;
    fd = -1;
    return error == 0;
  }
  // Removes the temporary, unless it was renamed into place.
  void Discard() {
    if (fd >= 0) close(fd);
    fd = -1;
    if (temporary.empty()) return;
    const std::lock_guard<std::mutex> held(slot->lock);
    unlink(temporary.c_str());
    std::erase(slot->paths, temporary);
    temporary.clear();
  }
};

std::atomic<unsigned> temporary_counter{0};

unsigned ProcessTag() {
#if defined(_WIN32)
  return 0;
#else
  static const auto pid = static_cast<unsigned>(getpid());
  return pid;
#endif
}

// Opens the temporary of `final_path` (".ximconv-NNNNNN-NAME" beside it),
// writing through `buffer`; false with the reason in `why`. The directory
// it goes in is made when it is missing.
bool OpenAside(AsideOutput* out, InFlightSlot* slot, const fs::path& final_path,
               std::vector<std::uint8_t>* buffer, std::string* why) {
  out->final_path = final_path;
  out->slot = slot;
  out->buffer = buffer->data();
  out->size = buffer->size();
  const InFlight& flight = Flight();
  bool made_directory = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "%06u", (temporary_counter++ * 7919U + ProcessTag()) % 1000000U);
    const fs::path temporary = final_path.parent_path() / (".ximconv-" + std::string(tag) + "-" +
                                                           final_path.filename().string());
    const std::lock_guard<std::mutex> held(slot->lock);
    if (flight.ending) {
      *why = "the program is ending";
      return false;
    }
    const int fd = OpenTemporary(temporary.string());
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (errno == ENOENT && !made_directory) {
        made_directory = true;
        std::error_code made;
        fs::create_directories(final_path.parent_path(), made);
        --attempt;
        continue;
      }
      *why = "can't write the new image beside " + Quoted(final_path.string()) + ": " +
             std::strerror(errno);
      return false;
    }
    out->fd = fd;
    out->temporary = temporary.string();
    slot->paths.push_back(out->temporary);
    return true;
  }
  *why = "can't find a free name for the new image beside " + Quoted(final_path.string());
  return false;
}

// Renames every output into place; false, with the reason, where one could
// not be (those before it are in place).
bool Commit(InFlightSlot* slot, const std::vector<AsideOutput*>& outputs, std::string* why) {
  const std::lock_guard<std::mutex> held(slot->lock);
  if (Flight().ending) {
    *why = "the program is ending";
    return false;
  }
  for (AsideOutput* out : outputs) {
    std::error_code error;
    fs::rename(out->temporary, out->final_path, error);
    if (error) {
      *why = "can't rename the new image to " + Quoted(out->final_path.string()) + ": " +
             error.message();
      // A file that fails leaves no output: not half of its pair either.
      for (AsideOutput* done : outputs) {
        if (done == out) break;
        unlink(done->final_path.string().c_str());
      }
      return false;
    }
    std::erase(slot->paths, out->temporary);
    out->temporary.clear();
  }
  return true;
}

// ---- One conversion.

struct Conversion {
  const BatchFile* file = nullptr;
  std::string lines;  // every line the file gave, each with its name
  void Say(const std::string& line) {
    lines += pm_progname();
    lines += ": ";
    lines += Printable(file->input);
    lines += ": ";
    lines += line;
    lines += '\n';
  }
};

void Report(void* user, const char* line) { static_cast<Conversion*>(user)->Say(line); }

struct DecoderFree {
  void operator()(xim_decoder* d) const { xim_decoder_free(d); }
};

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// The reason a failed call of the decoder gives last, as the single-file
// run gives it (the decoder's own lines have said the rest).
void SayFailure(Conversion* c, const xim_decoder* d, int status) {
  if (xim_read_failed(d) != 0) {
    c->Say("can't read Xim file");
  } else if (status == XIM_NO_MEMORY) {
    c->Say("out of memory");
  }
}

constexpr std::size_t kBufferBytes = std::size_t{1} << 16;

// The PNG writer's bytes, a piece at a time into the output's buffer; a
// failed write shows when the output is closed.
std::size_t WriteAsideBytes(void* user, const void* bytes, std::size_t size, int* /*error*/) {
  const std::size_t piece = std::min(size, kBufferBytes);
  std::memcpy(static_cast<AsideOutput*>(user)->Space(piece), bytes, piece);
  return piece;
}

Outcome Convert(const BatchFile& file, const fs::path& directory, const BatchRequest& request,
                Worker* worker, Conversion* c) {
  const char* alpha_suffix = request.alpha_suffix;
  const bool png = request.image == BatchImage::kPng;
  if (!file.refused.empty()) {
    c->Say(file.refused);
    return Outcome::kFailed;
  }
  Descriptor in;
  // Not blocking, so that a FIFO with no writer is refused below instead of
  // holding its thread; a regular file reads as ever.
  in.fd = open(file.input.c_str(), O_RDONLY | O_BINARY | O_CLOEXEC | O_NONBLOCK);
  if (in.fd < 0) {
    c->Say("can't open: " + std::string(std::strerror(errno)));
    return Outcome::kFailed;
  }
  struct stat status_of {};
  if (fstat(in.fd, &status_of) != 0 || !S_ISREG(status_of.st_mode)) {
    c->Say("not a regular file");
    return Outcome::kFailed;
  }
  const std::unique_ptr<xim_decoder, DecoderFree> decoder(xim_decoder_new(nullptr));
  xim_decoder* d = decoder.get();
  if (d == nullptr) {
    c->Say("out of memory");
    return Outcome::kFailed;
  }
  const xim_limits none{XIM_NO_LIMIT, XIM_NO_LIMIT};
  xim_set_limits(d, &none);
  xim_set_report(d, Report, c);
  const fs::path image_path = directory / file.image;
  const fs::path alpha_path = alpha_suffix != nullptr ? directory / file.alpha : fs::path();
  if (xim_set_source_fd(d, in.fd) != XIM_OK ||
      xim_set_source_name(d, Quoted(file.input).c_str()) != XIM_OK ||
      xim_set_output_name(d, XIM_ROWS_PPM, Quoted(image_path.string()).c_str()) != XIM_OK ||
      (alpha_suffix != nullptr &&
       xim_set_output_name(d, XIM_ROWS_PGM, Quoted(alpha_path.string()).c_str()) != XIM_OK)) {
    c->Say("out of memory");
    return Outcome::kFailed;
  }
  xim_info info{};
  info.struct_size = sizeof info;
  int status = xim_read_header(d, &info);
  if (status == XIM_OK) status = xim_read_image(d, &info);
  if (status != XIM_OK) {
    SayFailure(c, d, status);
    return Outcome::kFailed;
  }
  const bool with_alpha = alpha_suffix != nullptr && info.kind == XIM_RGBA;
  char image_header[32];
  char alpha_header[32];
  std::size_t image_length = 0;
  std::size_t alpha_length = 0;
  if (!png) {
    status = xim_image_header(d, XIM_PPM, image_header, sizeof image_header, &image_length);
  }
  if (status == XIM_OK && with_alpha) {
    status = xim_image_header(d, XIM_PGM, alpha_header, sizeof alpha_header, &alpha_length);
  }
  if (status != XIM_OK) {
    SayFailure(c, d, status);
    return Outcome::kFailed;
  }

  AsideOutput image;
  AsideOutput alpha;
  std::string why;
  if (!OpenAside(&image, worker->slot, image_path, &worker->image_buffer, &why) ||
      (with_alpha && !OpenAside(&alpha, worker->slot, alpha_path, &worker->alpha_buffer, &why))) {
    c->Say(why);
    return Outcome::kFailed;
  }
  if (png) {
    // The batch runs its files at once: each PNG image is deflated on its
    // file's thread alone, which writes the same bytes as any other count.
    xim_png_options options{};
    options.struct_size = sizeof options;
    options.threads = 1;
    options.ignore_alpha = request.ignore_alpha ? 1 : 0;
    status = xim_write_png(d, WriteAsideBytes, &image, &options);
    if (status != XIM_OK) {
      SayFailure(c, d, status);
      return Outcome::kFailed;
    }
  } else {
    std::copy_n(image_header, image_length, image.Space(image_length));
  }
  if (with_alpha) std::copy_n(alpha_header, alpha_length, alpha.Space(alpha_length));

  const std::size_t sample = info.maxval > 255 ? 2 : 1;
  const auto write_row = [&](AsideOutput* out, xim_layout layout, std::int32_t row,
                             std::size_t pixel_bytes) {
    const auto piece = static_cast<std::int32_t>(kBufferBytes / pixel_bytes);
    for (std::int32_t first = 0; first < info.width;) {
      const std::int32_t count = std::min(piece, info.width - first);
      std::uint8_t* bytes = out->Space(pixel_bytes * static_cast<std::size_t>(count));
      const int row_status = xim_decode_row_piece(d, layout, row, first, count, bytes);
      if (row_status != XIM_OK) return row_status;
      first += count;
    }
    return static_cast<int>(XIM_OK);
  };
  for (std::int32_t row = 0;
       status == XIM_OK && (!png || with_alpha) && info.width > 0 && row < info.height; ++row) {
    if (!png) status = write_row(&image, XIM_ROWS_PPM, row, 3 * sample);
    if (status == XIM_OK && with_alpha) status = write_row(&alpha, XIM_ROWS_PGM, row, sample);
  }
  if (status == XIM_OK) status = xim_finish(d);
  if (status != XIM_OK) {
    SayFailure(c, d, status);
    return Outcome::kFailed;
  }
  const bool written = image.Close() && (!with_alpha || alpha.Close());
  if (!written) {
    const AsideOutput& failed = image.error != 0 ? image : alpha;
    c->Say("error writing " + Quoted(failed.final_path.string()) + ": " +
           std::strerror(failed.error));
    return Outcome::kFailed;
  }
  std::vector<AsideOutput*> outputs{&image};
  if (with_alpha) outputs.push_back(&alpha);
  if (!Commit(worker->slot, outputs, &why)) {
    c->Say(why);
    return Outcome::kFailed;
  }
  xim_get_info(d, &info);
  return info.damage != 0 ? Outcome::kDamaged : Outcome::kConverted;
}

// ---- The files of a batch.

// An output's name: the input's, with ".xim" in any case replaced by the
// new suffix, or the suffix added where it has none.
fs::path OutputName(const fs::path& relative, const std::string& suffix) {
  std::string name = relative.filename().string();
  if (EndsWithXim(name)) name.resize(name.size() - 4);
  return relative.parent_path() / (name + suffix);
}

const char* ImageSuffix(BatchImage image) {
  switch (image) {
    case BatchImage::kPpm:
      break;
    case BatchImage::kPng:
      return ".png";
  }
  return ".ppm";
}

void AddFile(std::vector<BatchFile>* files, const std::string& input, const fs::path& relative,
             const BatchRequest& request) {
  BatchFile file;
  file.input = input;
  file.image = OutputName(relative, ImageSuffix(request.image));
  if (request.alpha_suffix != nullptr) file.alpha = OutputName(relative, request.alpha_suffix);
  files->push_back(std::move(file));
}

std::vector<BatchFile> CollectFiles(const BatchRequest& request) {
  std::vector<BatchFile> files;
  for (int i = 0; i < request.operand_count; ++i) {
    const std::string operand = request.operands[i];
    std::error_code error;
    if (operand == "-") {
      files.push_back({operand, {}, {}, "standard input has no name to give its outputs"});
      continue;
    }
    if (!fs::is_directory(operand, error)) {
      AddFile(&files, operand, fs::path(operand).filename(), request);
      continue;
    }
    if (!request.recurse) {
      files.push_back({operand, {}, {}, "is a directory (-r converts the .xim files under it)"});
      continue;
    }
    std::vector<fs::path> found;
    fs::recursive_directory_iterator walk(operand, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      const fs::directory_entry& entry = *walk;
      std::error_code kind_error;
      if (entry.is_regular_file(kind_error) && EndsWithXim(entry.path().filename().string())) {
        found.push_back(entry.path());
      }
    }
    if (error) {
      files.push_back({operand, {}, {}, "can't read the directory: " + error.message()});
      continue;
    }
    std::sort(found.begin(), found.end());
    for (const fs::path& path : found) {
      AddFile(&files, path.string(), path.lexically_relative(operand), request);
    }
  }
  return files;
}

#if !defined(_WIN32)
// Whether lexically_normal leaves the name as it is: no "." or ".." part,
// no separator doubled or at the end.
bool Plain(std::string_view name) {
  if (name.empty() || name.back() == '/') return false;
  for (std::size_t start = 0;;) {
    const std::size_t end = name.find('/', start);
    const std::string_view part = name.substr(start, end - start);
    if (part == "." || part == ".." || (part.empty() && start != 0)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A normal name from the root and a plain relative one below it, as
// lexically_normal would join them.
std::string Joined(const std::string& base, const std::string& name) {
  return base.back() == '/' ? base + name : base + '/' + name;
}
#endif

// Refuses every file whose output would be another's, names that differ
// only in case included, as they are one file where case is folded.
void RefuseCollisions(std::vector<BatchFile>* files, const std::string& directory) {
  // No output replaces a file of the batch: the names compared whole, from
  // the root, as a case-folding disk sees them.
#if defined(_WIN32)
  const auto whole = [](const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return Lower((error ? path : absolute).lexically_normal().generic_string());
  };
  const auto output_whole = [&](const fs::path& output) {
    return whole(fs::path(directory) / output);
  };
#else
  // As fs::absolute and lexically_normal make them, with the working
  // directory asked once, and without either for a name that has no part
  // they would change: a batch names its files by the thousand.
  std::error_code cwd_error;
  const fs::path cwd = fs::current_path(cwd_error);
  const auto slow = [&](const fs::path& path) {
    const bool as_is = path.empty() || path.is_absolute() || cwd_error;
    return (as_is ? path : cwd / path).lexically_normal().generic_string();
  };
  const std::string cwd_normal = cwd.lexically_normal().generic_string();
  const std::string directory_normal = slow(directory);
  const bool fast = !cwd_error && !directory.empty();
  const auto whole = [&](const fs::path& path) {
    const std::string& name = path.native();
    if (!fast || !Plain(name)) return Lower(slow(path));
    return Lower(name.front() == '/' ? name : Joined(cwd_normal, name));
  };
  const auto output_whole = [&](const fs::path& output) {
    const std::string& name = output.native();
    if (!fast || !Plain(name) || name.front() == '/') {
      return Lower(slow(fs::path(directory) / output));
    }
    return Lower(Joined(directory_normal, name));
  };
#endif
  std::unordered_map<std::string, std::size_t> inputs;
  for (std::size_t i = 0; i < files->size(); ++i) inputs.emplace(whole((*files)[i].input), i);
  for (BatchFile& file : *files) {
    if (!file.refused.empty()) continue;
    for (const fs::path* output : {&file.image, &file.alpha}) {
      if (output->empty()) continue;
      const auto input = inputs.find(output_whole(*output));
      if (input == inputs.end() || !file.refused.empty()) continue;
      const fs::path shown = fs::path(directory) / *output;
      file.refused = "not converted: its output " + Quoted(shown.string()) + " is " +
                     ((*files)[input->second].input == file.input
                          ? std::string("the file itself")
                          : "the input " + Quoted((*files)[input->second].input));
    }
  }
  std::map<std::string, std::vector<std::size_t>> by_output;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const BatchFile& file = (*files)[i];
    if (!file.refused.empty()) continue;
    by_output[Lower(file.image.generic_string())].push_back(i);
    if (!file.alpha.empty() &&
        Lower(file.alpha.generic_string()) != Lower(file.image.generic_string())) {
      by_output[Lower(file.alpha.generic_string())].push_back(i);
    }
  }
  // A file whose image and alpha image both collide is told of its image.
  for (const bool images : {true, false}) {
    for (const auto& [output, users] : by_output) {
      if (users.size() < 2) continue;
      for (const std::size_t user : users) {
        BatchFile& file = (*files)[user];
        if (!file.refused.empty()) continue;
        if (images != (Lower(file.image.generic_string()) == output)) continue;
        const std::size_t other = user == users[0] ? users[1] : users[0];
        const BatchFile& with = (*files)[other];
        const fs::path mine =
            Lower(file.image.generic_string()) == output ? file.image : file.alpha;
        const fs::path theirs =
            Lower(with.image.generic_string()) == output ? with.image : with.alpha;
        file.refused = "not converted: its output " +
                       Quoted((fs::path(directory) / mine).string()) +
                       " would also be the output of " + Quoted(with.input);
        if (mine != theirs) file.refused += " (names that differ only in case are one name here)";
      }
    }
  }
}

// ---- Messages.

struct Progress {
  std::mutex lock;
  bool terminal = false;
  std::size_t total = 0;
  std::size_t done = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  std::chrono::steady_clock::time_point shown = start;

  // Prints a file's lines whole, under the progress line on a terminal,
  // which is drawn again with them, and otherwise ten times a second at
  // most: small files finish by the thousand.
  void Finished(const std::string& lines) {
    // Off a terminal a file with nothing to say shows nothing, and no
    // worker waits on another for it.
    if (!terminal && lines.empty()) return;
    const std::lock_guard<std::mutex> held(lock);
    ++done;
    const auto now = std::chrono::steady_clock::now();
    const bool redraw = terminal && (!lines.empty() || done == total ||
                                     now - shown >= std::chrono::milliseconds(100));
    if (lines.empty() && !redraw) return;
    std::string text;
    if (redraw) text += "\r\033[K";
    text += lines;
    if (redraw) {
      shown = now;
      const double seconds = std::chrono::duration<double>(now - start).count();
      char line[96];
      std::snprintf(line, sizeof line, "%zu / %zu done, %.0f files/s", done, total,
                    seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
      text += line;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
};

}  // namespace

int RunBatch(const BatchRequest& request) {
  const std::string directory = request.directory;
  std::vector<BatchFile> files = CollectFiles(request);
  RefuseCollisions(&files, directory);
  std::error_code error;
  fs::create_directories(directory, error);
  if (!fs::is_directory(directory, error)) {
    pm_error("can't make the directory %s%s%s", Quoted(directory).c_str(), error ? ": " : "",
             error ? error.message().c_str() : "");
  }

  Progress progress;
  progress.total = files.size();
#if defined(_WIN32)
  progress.terminal = _isatty(2) != 0;
#else
  progress.terminal = isatty(2) != 0;
#endif
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> counts[3] = {0, 0, 0};
  const auto work = [&](InFlightSlot* slot) {
    Worker worker;
    worker.slot = slot;
    worker.image_buffer.resize(kBufferBytes);
    if (request.alpha_suffix != nullptr) worker.alpha_buffer.resize(kBufferBytes);
    for (std::size_t i = next++; i < files.size(); i = next++) {
      Conversion c;
      c.file = &files[i];
      const Outcome outcome = Convert(files[i], directory, request, &worker, &c);
      ++counts[static_cast<int>(outcome)];
      progress.Finished(c.lines);
    }
  };
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t jobs = std::min<std::size_t>(
      request.jobs > 0 ? static_cast<std::size_t>(request.jobs) : cores, files.size());
  const std::vector<InFlightSlot*> slots = NewSlots(std::max<std::size_t>(jobs, 1));
  WatchEndingSignals();
  // The workers wait until every one of them is made: a worker already
  // converting would slow the making of the others (each thread's stack is
  // mapped into the memory it is using), and they would start tens of
  // milliseconds apart. A mutex and a condition, not std::latch: GCC 12's
  // atomic waits, which std::latch is made of, can miss their wake-up
  // where the system has no futex (MinGW), and the batch then never starts.
  std::mutex start_lock;
  std::condition_variable started;
  bool open = false;
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < jobs; ++t) {
    threads.emplace_back([&, slot = slots[t]] {
      {
        std::unique_lock<std::mutex> held(start_lock);
        started.wait(held, [&] { return open; });
      }
      work(slot);
    });
  }
  {
    const std::lock_guard<std::mutex> held(start_lock);
    open = true;
  }
  started.notify_all();
  work(slots[0]);
  for (std::thread& thread : threads) thread.join();

  std::string summary = progress.terminal ? "\r\033[K" : "";
  summary += std::string(pm_progname()) + ": " + std::to_string(counts[0].load()) + " converted, " +
             std::to_string(counts[1].load()) + " damaged, " + std::to_string(counts[2].load()) +
             " failed\n";
  {
    const std::lock_guard<std::mutex> held(progress.lock);
    std::fwrite(summary.data(), 1, summary.size(), stderr);
    std::fflush(stderr);
  }
  return counts[2] != 0 ? 1 : 0;
}
