#include "updater/apply_script.h"

namespace orvo::updater {
namespace {

// Windows PowerShell 5.1 runs this; it must keep to what that version has.
constexpr std::string_view kScript = R"ps1(param(
    [Parameter(Mandatory = $true)]
    [string]$PlanPath
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$utf8NoBom = New-Object System.Text.UTF8Encoding($false)
$plan = $null
$installDir = $null
$appExe = $null
$appExited = $false

function Get-PlanValue([string]$Name) {
    $property = $plan.PSObject.Properties[$Name]
    if ($null -eq $property) {
        throw "Missing plan value: $Name"
    }
    return $property.Value
}

# A full path with a drive or a share, free of the characters that would break the quoted
# installer switches or the plan's lines.
function Test-PlanPath([string]$Name) {
    $property = $plan.PSObject.Properties[$Name]
    if ($null -eq $property) {
        return $false
    }
    $value = $property.Value
    if (-not ($value -is [string])) {
        return $false
    }
    if ($value.IndexOfAny([char[]]@('"', "`r", "`n")) -ge 0) {
        return $false
    }
    if (-not ($value -match '^([A-Za-z]:[\\/]|[\\/]{2}[^\\/])')) {
        return $false
    }
    try {
        return [System.IO.Path]::IsPathRooted($value)
    } catch {
        return $false
    }
}

function Write-Result([bool]$Success, [string]$Message) {
    if (-not (Test-PlanPath 'resultFile')) {
        throw 'Invalid update path: resultFile'
    }
    $result = [ordered]@{
        success = $Success
        message = $Message
        version = [string](Get-PlanValue 'version')
        logFile = [string](Get-PlanValue 'logFile')
        time    = [DateTime]::UtcNow.ToString('o')
    }
    $text = ConvertTo-Json -InputObject $result
    [System.IO.File]::WriteAllText([string](Get-PlanValue 'resultFile'), $text, $utf8NoBom)
}

try {
    $planText = [System.IO.File]::ReadAllText($PlanPath, $utf8NoBom)
    $plan = ConvertFrom-Json -InputObject $planText

    foreach ($key in @('installer', 'installDir', 'appExe', 'readyFile', 'logFile', 'resultFile')) {
        if (-not (Test-PlanPath $key)) {
            throw "Invalid update path: $key"
        }
    }
    $installer = [string](Get-PlanValue 'installer')
    $installDir = [string](Get-PlanValue 'installDir')
    $appExe = [string](Get-PlanValue 'appExe')
    $readyFile = [string](Get-PlanValue 'readyFile')
    $logFile = [string](Get-PlanValue 'logFile')

    if (-not (Test-Path -LiteralPath $installer -PathType Leaf)) {
        throw 'Installer not found'
    }
    if (-not (Test-Path -LiteralPath $appExe -PathType Leaf)) {
        throw 'Application not found'
    }

    # Held before the ready file exists: once the program has exited its id may be reused, and
    # the wait below must not mistake another process for it.
    $parent = Get-Process -Id ([int](Get-PlanValue 'parentPid'))
    $null = $parent.Handle

    [System.IO.File]::WriteAllText($readyFile, 'ready', $utf8NoBom)

    if (-not $parent.WaitForExit(120000)) {
        throw 'The application did not exit within 120 seconds; installation was not started'
    }
    $appExited = $true

    $expectedBytes = [int64](Get-PlanValue 'bytes')
    $expectedDigest = [string](Get-PlanValue 'sha256')
    # Open without sharing write or delete until the installer has ended, so the file whose
    # digest is compared is the file that runs.
    $stream = [System.IO.File]::Open($installer, [System.IO.FileMode]::Open,
        [System.IO.FileAccess]::Read, [System.IO.FileShare]::Read)
    try {
        if ($stream.Length -ne $expectedBytes) {
            throw 'Installer size verification failed'
        }
        $sha256 = [System.Security.Cryptography.SHA256]::Create()
        try {
            $digest = $sha256.ComputeHash($stream)
        } finally {
            $sha256.Dispose()
        }
        $actualDigest = -join ($digest | ForEach-Object { $_.ToString('x2') })
        if (-not [string]::Equals($actualDigest, $expectedDigest,
                [System.StringComparison]::OrdinalIgnoreCase)) {
            throw 'Installer SHA-256 verification failed'
        }

        $arguments = @(
            '/SP-',
            '/VERYSILENT',
            '/SUPPRESSMSGBOXES',
            '/NORESTART',
            ('/DIR="' + $installDir + '"'),
            ('/LOG="' + $logFile + '"')
        )
        $setup = Start-Process -FilePath $installer -ArgumentList $arguments -WindowStyle Hidden -PassThru
        # Taking the handle now keeps the exit code readable after the process has ended.
        $null = $setup.Handle
        $setup.WaitForExit()
        $exitCode = $setup.ExitCode
    } finally {
        $stream.Dispose()
    }
    if ($exitCode -ne 0) {
        throw "Installer exited with code $exitCode"
    }

    Write-Result $true 'Update installed successfully'
    Start-Process -FilePath $appExe -WorkingDirectory $installDir -WindowStyle Hidden
    exit 0
} catch {
    $message = $_.Exception.Message
    if ($null -ne $plan) {
        try {
            Write-Result $false $message
        } catch {
        }
    }
    # Bring the current installation back once it has exited, so it shows the failure notice.
    # No other process is ever ended.
    if ($appExited) {
        try {
            if (Test-Path -LiteralPath $appExe -PathType Leaf) {
                Start-Process -FilePath $appExe -WorkingDirectory $installDir -WindowStyle Hidden
            }
        } catch {
        }
    }
    exit 1
}
)ps1";

}  // namespace

std::string_view apply_script_text() {
  return kScript;
}

std::string apply_script_file_bytes() {
  std::string bytes = "\xEF\xBB\xBF";
  bytes.reserve(kScript.size() + kScript.size() / 16 + 3);
  for (char c : kScript) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
}

}  // namespace orvo::updater
