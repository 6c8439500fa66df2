// The Windows install path: the installer's helper script, carried as text
// and started through powershell.exe. Taken only for a "windows-" platform;
// never on macOS.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "desktop/internal/update/install.h"
#include "internal/base/file.h"
#include "internal/base/process.h"

namespace varnel::desktop::update {
namespace {

// Finds the folder of an installed Windows app from the path of its running program, then writes a
// PowerShell script to disk and starts it to swap that app for a new one. The two helpers here
// compare and cut paths for WindowsDir. StartWindowsHelper fills in the job's script and log
// paths, saves the script and starts it with the arguments from WindowsJob::Args. From then on
// control is with the script, which waits for the app's processes to end before it touches the
// install folder.
bool equalFold(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal gets no end for b and would read past it if b
  // were shorter.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast is needed because std::tolower is undefined for a negative char, which a
           // non-ASCII byte can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The folder part of a Windows or POSIX path, and its last element.
std::pair<std::string, std::string> splitLast(std::string_view p) {
  const size_t cut = p.find_last_of("\\/");
  if (cut == std::string_view::npos) return {"", std::string(p)};
  // The separator itself is dropped: "C:\Apps\Varnel\Varnel.exe" gives "C:\Apps\Varnel" and
  // "Varnel.exe".
  return {std::string(p.substr(0, cut)), std::string(p.substr(cut + 1))};
}

}  // namespace

// Knows two layouts, Varnel.exe directly in the install folder and varnel-core.exe in its
// resources folder, both matched without regard to case. Any other program name, or a path without
// a folder, gives nullopt.
std::optional<std::string> WindowsDir(const std::string& program) {
  auto [dir, name] = splitLast(program);
  if (equalFold(name, "Varnel.exe")) {
    if (dir.empty()) return std::nullopt;
    return dir;
  }
  if (equalFold(name, "varnel-core.exe")) {
    // Cuts a second time to climb out of resources: "C:\Apps\Varnel\resources\varnel-core.exe"
    // gives "C:\Apps\Varnel".
    auto [parent, folder] = splitLast(dir);
    if (!equalFold(folder, "resources") || parent.empty()) return std::nullopt;
    return parent;
  }
  return std::nullopt;
}

std::vector<std::string> WindowsJob::Args() const {
  std::string pids;
  // PIDs 12 and 34 become "12,34", which the script splits at the commas. An empty list gives an
  // empty string; the script skips blank pieces and then waits only for processes running from the
  // install folder.
  for (size_t i = 0; i < PIDs.size(); i++) pids += (i ? "," : "") + std::to_string(PIDs[i]);
  // PowerShell's own options must stand before -File, since everything after the script's path
  // goes to the script. The names there have to match its param block. -Force is not passed, so
  // this helper gives up rather than kill a running app.
  return {"-NoProfile",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-WindowStyle",
          "Hidden",
          "-File",
          Script,
          "-Installer",
          Installer,
          "-Sha256",
          SHA256,
          "-InstallDir",
          InstallDir,
          "-WaitPids",
          pids,
          "-Log",
          Log,
          "-DeleteInstaller"};
}

// Takes the job by value because it overwrites Script and Log. Both must be set before Args copies
// them, and the script must be on disk before PowerShell starts. Success means only that the
// helper started; how the update went is told in its log.
Status StartWindowsHelper(WindowsJob job, const std::string& log, const std::string& dir) {
  TRY(MakeDirs(dir, 0700));
  job.Script = dir + "/varnel-update.ps1";
  job.Log = log;
  TRY(WriteFileAtomic(job.Script, kWindowsScript, {.mode = 0600}));
  std::vector<std::string> argv = {"powershell.exe"};
  for (auto& a : job.Args()) argv.push_back(std::move(a));
  if (auto started = StartLetGo({.argv = argv}); !started) {
    return Fail(Wrap(started.error(), "the update's helper could not start"));
  }
  return OkStatus();
}

// The script waits 20 seconds, asks open windows to close, then waits 90 - 20 = 70 more.
// FromFolder compares paths with a trailing backslash, so "Varnel\" does not match programs in
// "Varnel.old\". The install folder is moved to ".old" before the installer runs, and moved back
// if the installer returns a nonzero code or leaves no Varnel.exe. Otherwise ".old" is removed
// once a process from the install folder is seen.
const char kWindowsScript[] =
    R"PS1(# Varnel's update helper for Windows. Written by the running app next to the
# downloaded installer and started hidden; it replaces the installed app
# once every Varnel process from the install folder has ended, and puts the
# old folder back when the new one does not start.
param(
  [string]$Installer = "",
  [string]$Url = "",
  [string]$Hub = "",
  [string]$Sha256 = "",
  [string]$WaitPids = "",
  [string]$InstallDir = "",
  [string]$Log = "",
  [int]$StartTimeout = 60,
  [int]$QuitTimeout = 90,
  [switch]$Force,
  [switch]$DeleteInstaller,
  [switch]$NoStart
)

$ErrorActionPreference = "Stop"
if ($Log -eq "") { $Log = Join-Path $env:LOCALAPPDATA "Varnel\update.log" }
if ($InstallDir -eq "") { $InstallDir = Join-Path $env:LOCALAPPDATA "Programs\Varnel" }
$work = Join-Path ([System.IO.Path]::GetTempPath()) ("varnel-update-" + [guid]::NewGuid().ToString("N"))

function Say([string]$text) {
  $line = (Get-Date).ToString("yyyy-MM-dd HH:mm:ss") + " " + $text
  try {
    New-Item -ItemType Directory -Force -Path (Split-Path $Log) | Out-Null
    Add-Content -Path $Log -Value $line
  } catch {}
}

function FromFolder {
  $full = [System.IO.Path]::GetFullPath($InstallDir).TrimEnd("\") + "\"
  Get-Process | Where-Object {
    try { $_.Path -and $_.Path.StartsWith($full, [System.StringComparison]::OrdinalIgnoreCase) } catch { $false }
  }
}

function WaitGone([int[]]$ids, [int]$seconds) {
  $until = (Get-Date).AddSeconds($seconds)
  while ((Get-Date) -lt $until) {
    $left = @($ids | Where-Object { Get-Process -Id $_ -ErrorAction SilentlyContinue })
    $left += @(FromFolder)
    if ($left.Count -eq 0) { return $true }
    Start-Sleep -Milliseconds 250
  }
  return $false
}

function StartApp {
  $exe = Join-Path $InstallDir "Varnel.exe"
  if (Test-Path $exe) {
    Say "starting $exe"
    Start-Process -FilePath $exe | Out-Null
  }
}

try {
  Say "update helper started"
  if ($Installer -eq "") {
    New-Item -ItemType Directory -Force -Path $work | Out-Null
    if ($Url -eq "" -and $Hub -ne "") {
      $latest = Invoke-RestMethod -Uri ($Hub.TrimEnd("/") + "/api/v1/releases/latest?platform=windows-amd64")
      $Url = $latest.url
      if ($Sha256 -eq "") { $Sha256 = $latest.sha256 }
    }
    if ($Url -eq "") { throw "no installer, address or hub was given" }
    $Installer = Join-Path $work "VarnelSetup.exe"
    Say "downloading $Url"
    Invoke-WebRequest -Uri $Url -OutFile $Installer -UseBasicParsing
  }
  if ($Sha256 -ne "") {
    $got = (Get-FileHash -Algorithm SHA256 -Path $Installer).Hash.ToLowerInvariant()
    if ($got -ne $Sha256.Trim().ToLowerInvariant()) { throw "the installer's sha256 does not match" }
    Say "the installer's sha256 matches"
  }

  $ids = @()
  foreach ($p in ($WaitPids -split ",")) { if ($p.Trim() -ne "") { $ids += [int]$p.Trim() } }
  Say ("waiting for " + ($ids -join ", ") + " and the app's processes")
  if (-not (WaitGone $ids 20)) {
    foreach ($p in @(FromFolder)) { try { [void]$p.CloseMainWindow() } catch {} }
    $rest = [Math]::Max(1, $QuitTimeout - 20)
    if (-not (WaitGone $ids $rest)) {
      if (-not $Force) { Say "Varnel is still running; nothing was changed"; exit 1 }
      Say "stopping what is left"
      foreach ($p in @(FromFolder)) { try { Stop-Process -Id $p.Id -Force } catch {} }
      foreach ($id in $ids) { try { Stop-Process -Id $id -Force } catch {} }
      if (-not (WaitGone $ids 15)) { Say "Varnel did not stop; nothing was changed"; exit 1 }
    }
  }

  $old = $InstallDir.TrimEnd("\") + ".old"
  if (Test-Path $old) { Remove-Item -Recurse -Force $old }
  $hadOld = Test-Path $InstallDir
  if ($hadOld) { Move-Item -Path $InstallDir -Destination $old; Say "moved the old app aside" }

  Say "running the installer"
  $run = Start-Process -FilePath $Installer -ArgumentList "/S", "/CURRENTUSER" -Wait -PassThru
  $exe = Join-Path $InstallDir "Varnel.exe"
  if ($run.ExitCode -ne 0 -or -not (Test-Path $exe)) {
    Say ("the installer failed (exit code " + $run.ExitCode + "); putting the old app back")
    if (Test-Path $InstallDir) { Remove-Item -Recurse -Force $InstallDir }
    if ($hadOld) { Move-Item -Path $old -Destination $InstallDir }
  } elseif (-not $NoStart) {
    StartApp
    $until = (Get-Date).AddSeconds($StartTimeout)
    $up = $false
    while ((Get-Date) -lt $until) {
      if (@(FromFolder).Count -gt 0) { $up = $true; break }
      Start-Sleep -Milliseconds 500
    }
    if ($up -and $hadOld) { Remove-Item -Recurse -Force $old; Say "the new app runs; the old one is removed" }
    elseif (-not $up) { Say "the new app did not start in time" }
  }
} catch {
  Say ("update failed: " + $_.Exception.Message)
} finally {
  if (-not $NoStart -and @(FromFolder).Count -eq 0) { StartApp }
  if (Test-Path $work) { Remove-Item -Recurse -Force $work -ErrorAction SilentlyContinue }
  if ($DeleteInstaller -and $Installer -ne "" -and (Test-Path $Installer)) {
    Remove-Item -Force $Installer -ErrorAction SilentlyContinue
  }
  Say "update helper done"
}
)PS1";

}  // namespace varnel::desktop::update
