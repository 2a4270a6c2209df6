#include "powershell/scripts.h"

#include <array>

namespace pellary {
namespace {

constexpr std::string_view wrapper_start = "try {\n";

// Undoes what Fail built: "PELLARY[code] message" travels as that code and message; any other
// error travels as "failed" with its own message.
constexpr std::string_view wrapper_end = R"ps(
} catch {
$code = 'failed'; $message = $_.Exception.Message
if ($message -match '^PELLARY\[([a-z_]+)\] (.*)$') { $code = $Matches[1]; $message = $Matches[2] }
[Console]::Out.WriteLine('PELLARY_ERROR ' + (ConvertTo-Json -InputObject @{ code = $code; message = $message } -Compress))
exit 1
}
exit 0
)ps";

// The program runs elevated: nothing may load from a folder an ordinary user can write to, so
// autoloading is off before any command runs and modules come by full path from System32. Until
// the imports only .NET calls and Import-Module are used. The order of the imports matters with
// autoloading off: CimCmdlets needs Set-Alias from the Utility module, and the BitLocker module
// calls the CIM commands.
constexpr std::string_view prelude = R"ps($PSModuleAutoloadingPreference = 'None'
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$InformationPreference = 'SilentlyContinue'
$utf8 = [Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = $utf8
[Console]::OutputEncoding = $utf8
$moduleFolder = [IO.Path]::Combine($env:SystemRoot, 'System32\WindowsPowerShell\v1.0\Modules')
foreach ($module in @('Microsoft.PowerShell.Utility', 'Microsoft.PowerShell.Management', 'Microsoft.PowerShell.Security', 'CimCmdlets', 'Storage', 'BitLocker')) {
    Import-Module -Name ([IO.Path]::Combine($moduleFolder, $module)) -Global -DisableNameChecking
}

function Fail([string]$Code, [string]$Message) {
    throw "PELLARY[$Code] $Message"
}

function Write-Result($Value) {
    [Console]::Out.WriteLine('PELLARY_RESULT ' + (ConvertTo-Json -InputObject $Value -Compress -Depth 4))
}

$request = ConvertFrom-Json -InputObject ([Console]::In.ReadLine())

# The password exists only in a SecureString, read one character at a time: it never becomes a
# plain string that a cmdlet (and with it module logging) could see.
function Read-Password {
    $password = [Security.SecureString]::new()
    while ($true) {
        $next = [Console]::In.Read()
        if ($next -lt 0 -or $next -eq 10) { break }
        if ($next -ne 13) { $password.AppendChar([char]$next) }
    }
    if ($password.Length -eq 0) { Fail 'invalid_password' 'No password was provided.' }
    $password.MakeReadOnly()
    return $password
}

function Get-VaultImage([string]$Path) {
    Get-DiskImage -ImagePath $Path -StorageType VHDX
}

function Get-VaultVolume($Image) {
    $partitions = @(Get-Partition -DiskNumber $Image.Number -ErrorAction SilentlyContinue | Where-Object { $_.Type -eq 'Basic' })
    if ($partitions.Count -ne 1) {
        Fail 'invalid_response' "This Pellary disk has $($partitions.Count) data partitions instead of one."
    }
    $partition = $partitions[0]
    $driveLetter = $null
    if ($partition.DriveLetter -and $partition.DriveLetter -ne [char]0) { $driveLetter = "$($partition.DriveLetter):" }
    $volumePath = @($partition.AccessPaths | Where-Object { $_ -like '\\?\Volume{*' })[0]
    $mountPoint = if ($driveLetter) { $driveLetter } else { $volumePath }
    if (-not $mountPoint) { Fail 'invalid_response' 'Windows did not report a volume for this Pellary.' }
    [pscustomobject]@{ Partition = $partition; MountPoint = $mountPoint; DriveLetter = $driveLetter }
}

function Get-VaultState([string]$Path) {
    $image = Get-VaultImage $Path
    if (-not $image.Attached) { return @{ attached = $false } }
    $volume = Get-VaultVolume $image
    $bitLocker = Get-BitLockerVolume -MountPoint $volume.MountPoint
    @{
        attached = $true
        disk = [int]$image.Number
        driveLetter = $volume.DriveLetter
        lockStatus = [string]$bitLocker.LockStatus
        protectionStatus = [string]$bitLocker.ProtectionStatus
        volumeStatus = [string]$bitLocker.VolumeStatus
        autoUnlock = [bool]$bitLocker.AutoUnlockEnabled
    }
}
)ps";

constexpr std::string_view status_script = R"ps(Write-Result (Get-VaultState $request.path)
)ps";

// The password is read first, also when the volume turns out to be open already. A suspended
// volume gets its protection back and is locked before the password is tried, so the answer
// never depends on a clear key. An image this run attached is detached again after a failure.
constexpr std::string_view unlock_script = R"ps($path = [string]$request.path
$password = Read-Password
$image = Get-VaultImage $path
$attachedHere = $false
if (-not $image.Attached) {
    Mount-DiskImage -ImagePath $path -StorageType VHDX -Access ReadWrite -NoDriveLetter | Out-Null
    $attachedHere = $true
    $image = Get-VaultImage $path
}
try {
    $volume = Get-VaultVolume $image
    $bitLocker = Get-BitLockerVolume -MountPoint $volume.MountPoint
    if ($bitLocker.VolumeStatus -eq 'FullyDecrypted') {
        Fail 'unencrypted' 'This disk image is not encrypted. Create an encrypted Pellary to protect these files.'
    }
    if ($bitLocker.LockStatus -eq 'Unlocked' -and $bitLocker.ProtectionStatus -ne 'On') {
        Resume-BitLocker -MountPoint $volume.MountPoint | Out-Null
        try {
            Lock-BitLocker -MountPoint $volume.MountPoint | Out-Null
        } catch {
            Fail 'busy' 'A file in Pellary is still open in another app. Close it, then unlock again.'
        }
        $bitLocker = Get-BitLockerVolume -MountPoint $volume.MountPoint
        if ($bitLocker.LockStatus -ne 'Locked') {
            Fail 'suspended' 'BitLocker protection is suspended for this Pellary and could not be resumed.'
        }
    }
    if ($bitLocker.LockStatus -eq 'Locked') {
        try {
            Unlock-BitLocker -MountPoint $volume.MountPoint -Password $password | Out-Null
        } catch {
            if ($_.Exception.HResult -eq -2144272345 -or $_.Exception.Message -match 'password') {
                Fail 'bad_password' 'That password did not unlock this Pellary.'
            }
            throw
        }
    }
    if ($bitLocker.AutoUnlockEnabled) {
        Disable-BitLockerAutoUnlock -MountPoint $volume.MountPoint | Out-Null
    }
    if (-not $volume.DriveLetter) {
        Add-PartitionAccessPath -DiskNumber $image.Number -PartitionNumber $volume.Partition.PartitionNumber -AssignDriveLetter | Out-Null
        $volume = Get-VaultVolume $image
        if (-not $volume.DriveLetter) {
            Fail 'invalid_response' 'Windows did not assign a drive letter to this Pellary.'
        }
    }
    Write-Result (Get-VaultState $path)
} catch {
    if ($attachedHere) {
        try { Dismount-DiskImage -ImagePath $path -StorageType VHDX | Out-Null } catch { }
    }
    throw
}
)ps";

// Locking is never forced: a volume with open files stays unlocked and attached. A suspended
// volume gets its protection back before it is locked. A fully decrypted volume has nothing to
// lock, so it is only detached.
constexpr std::string_view lock_script = R"ps($path = [string]$request.path
$image = Get-VaultImage $path
if (-not $image.Attached) {
    Write-Result @{ attached = $false }
    exit 0
}
$volume = $null
try { $volume = Get-VaultVolume $image } catch { $volume = $null }
if ($volume) {
    $bitLocker = Get-BitLockerVolume -MountPoint $volume.MountPoint
    if ($bitLocker.LockStatus -eq 'Unlocked' -and $bitLocker.VolumeStatus -ne 'FullyDecrypted') {
        if ($bitLocker.ProtectionStatus -ne 'On') {
            Resume-BitLocker -MountPoint $volume.MountPoint | Out-Null
            $bitLocker = Get-BitLockerVolume -MountPoint $volume.MountPoint
            if ($bitLocker.ProtectionStatus -ne 'On') {
                Fail 'suspended' 'BitLocker protection is suspended for this Pellary and could not be resumed, so it stays open.'
            }
        }
        try {
            Lock-BitLocker -MountPoint $volume.MountPoint | Out-Null
        } catch {
            Fail 'busy' 'A file in Pellary is still open in another app. Close it, then lock again.'
        }
    }
}
Dismount-DiskImage -ImagePath $path -StorageType VHDX | Out-Null
Write-Result @{ attached = [bool](Get-VaultImage $path).Attached }
)ps";

// Turns the blank image into a vault and leaves it locked and detached. Access to the root is
// restricted to the accounts that may open the vault and the system: a fresh NTFS root carries
// explicit entries of its own (Administrators, Users, Authenticated Users, CREATOR OWNER) that
// neither /inheritance:r nor /grant:r removes, so they are removed by name and the list is read
// back. The image file's own list only ever inherited its entries.
constexpr std::string_view format_script =
    R"ps(# The accounts other than the allowed ones that the folder's access list names.
function Get-OtherAccess([string]$Folder, $Allowed) {
    (Get-Acl -LiteralPath $Folder).GetAccessRules($true, $true, [Security.Principal.SecurityIdentifier]) | ForEach-Object { $_.IdentityReference.Value } | Where-Object { $Allowed -notcontains $_ } | Select-Object -Unique
}

$path = [string]$request.path
$password = Read-Password
Mount-DiskImage -ImagePath $path -StorageType VHDX -Access ReadWrite -NoDriveLetter | Out-Null
try {
    $image = Get-VaultImage $path
    Initialize-Disk -Number $image.Number -PartitionStyle GPT | Out-Null
    $partition = New-Partition -DiskNumber $image.Number -UseMaximumSize
    Format-Volume -Partition $partition -FileSystem NTFS -NewFileSystemLabel 'Pellary' -Confirm:$false | Out-Null
    Add-PartitionAccessPath -DiskNumber $image.Number -PartitionNumber $partition.PartitionNumber -AssignDriveLetter | Out-Null
    $volume = Get-VaultVolume $image
    if (-not $volume.DriveLetter) {
        Fail 'invalid_response' 'Windows did not assign a drive letter to the new Pellary.'
    }
    $mountPoint = $volume.DriveLetter
    $root = "$mountPoint\"
    Enable-BitLocker -MountPoint $mountPoint -EncryptionMethod XtsAes256 -UsedSpaceOnly -PasswordProtector -Password $password -WarningAction SilentlyContinue | Out-Null
    $deadline = (Get-Date).AddMinutes(5)
    do {
        Start-Sleep -Milliseconds 250
        $bitLocker = Get-BitLockerVolume -MountPoint $mountPoint
    } until ($bitLocker.VolumeStatus -eq 'FullyEncrypted' -or (Get-Date) -ge $deadline)
    if ($bitLocker.VolumeStatus -ne 'FullyEncrypted' -or $bitLocker.ProtectionStatus -ne 'On') {
        Fail 'invalid_response' "BitLocker did not finish encrypting the new Pellary ($($bitLocker.VolumeStatus))."
    }
    $protectors = @($bitLocker.KeyProtector | ForEach-Object { [string]$_.KeyProtectorType })
    if ($protectors.Count -ne 1 -or $protectors[0] -ne 'Password') {
        $types = $protectors -join ', '
        Fail 'invalid_response' "The new Pellary has unexpected BitLocker key protectors: $types."
    }
    $accounts = @([Security.Principal.WindowsIdentity]::GetCurrent().User.Value)
    if ($request.owner) {
        try {
            $accounts += [Security.Principal.NTAccount]::new($request.owner).Translate([Security.Principal.SecurityIdentifier]).Value
        } catch {
            Fail 'failed' "Could not find the signed-in Windows account ($($request.owner))."
        }
    }
    $allowed = @($accounts | Select-Object -Unique) + 'S-1-5-18'
    $icacls = [IO.Path]::Combine($env:SystemRoot, 'System32\icacls.exe')
    $rootGrants = @($allowed | ForEach-Object { "*$($_):(OI)(CI)F" })
    & $icacls $root '/inheritance:r' '/grant:r' $rootGrants '/Q' | Out-Null
    if ($LASTEXITCODE -eq 0) {
        $others = @(Get-OtherAccess $root $allowed | ForEach-Object { "*$_" })
        if ($others.Count -gt 0) {
            & $icacls $root '/remove' $others '/Q' | Out-Null
        }
    }
    if ($LASTEXITCODE -ne 0 -or @(Get-OtherAccess $root $allowed).Count -gt 0) {
        Fail 'failed' "Could not restrict access to the new Pellary (icacls exit $LASTEXITCODE)."
    }
    $rootItem = Get-Item -LiteralPath $root -Force
    $rootItem.Attributes = $rootItem.Attributes -bor [IO.FileAttributes]::NotContentIndexed
    $probe = [IO.Path]::Combine($root, '.pellary-create-check-' + [Guid]::NewGuid().ToString())
    [IO.File]::WriteAllText($probe, 'pellary-create-check')
    if ([IO.File]::ReadAllText($probe) -ne 'pellary-create-check') {
        Fail 'invalid_response' 'The new Pellary did not return the data written to it.'
    }
    Remove-Item -LiteralPath $probe -Force
    Lock-BitLocker -MountPoint $mountPoint | Out-Null
} finally {
    Dismount-DiskImage -ImagePath $path -StorageType VHDX | Out-Null
}
$fileGrants = @($allowed | ForEach-Object { "*$($_):F" })
& $icacls $path '/inheritance:r' '/grant:r' $fileGrants '/Q' | Out-Null
if ($LASTEXITCODE -ne 0) {
    Fail 'failed' "Could not restrict access to the new Pellary file (icacls exit $LASTEXITCODE)."
}
Write-Result @{ attached = [bool](Get-VaultImage $path).Attached }
)ps";

constexpr std::array<std::string_view, 4> operation_scripts = {
    status_script,
    unlock_script,
    lock_script,
    format_script,
};

constexpr std::array<std::string_view, 4> script_names = {"status", "unlock", "lock", "format"};

} // namespace

std::string_view script_name(ScriptOp op) {
    return script_names[static_cast<std::size_t>(op)];
}

std::string_view script_prelude() {
    return prelude;
}

std::string_view operation_script(ScriptOp op) {
    return operation_scripts[static_cast<std::size_t>(op)];
}

std::string compose_script(ScriptOp op) {
    const std::string_view operation = operation_script(op);
    std::string text;
    text.reserve(wrapper_start.size() + prelude.size() + operation.size() + wrapper_end.size() + 1);
    text += wrapper_start;
    text += prelude;
    text += '\n';
    text += operation;
    text += wrapper_end;
    return text;
}

} // namespace pellary
