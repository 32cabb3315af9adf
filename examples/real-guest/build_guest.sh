#!/usr/bin/env bash
# Builds the real-guest job's disk image from Debian packages: the kernel of the distribution's
# linux-image package, busybox-static, and the init in guest/init, on a FAT disk that syslinux
# boots, converted to a VDI with qemu-img.
#
#   build_guest.sh [--out DIR]
#
# DIR (default: build/real-guest of the repository) caches the packages and the pieces; the
# image is DIR/vm_image.vdi, and a copy goes into examples/real-guest/ beside this script
# unless --no-copy is given. A second run with the same inputs does nothing.
#
# Needs: apt-get (to download the two packages, nothing is installed), qemu-img
# (qemu-utils), syslinux + syslinux-common, mtools, dosfstools, cpio or busybox.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
out="$repo/build/real-guest"
copy=1
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --no-copy) copy=0; shift ;;
    *) echo "usage: $0 [--out DIR] [--no-copy]" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
out="$(cd "$out" && pwd)"
# Parallel tests build into one cache: one builder at a time, the others then find it done.
exec 9>"$out/.lock"
flock 9

die() { echo "build_guest.sh: $*" >&2; exit 1; }
for tool in qemu-img mkfs.fat mcopy syslinux; do
  command -v "$tool" >/dev/null || die "$tool is missing (apt-get install qemu-utils dosfstools mtools syslinux syslinux-common)"
done
[ -f /usr/lib/syslinux/modules/bios/ldlinux.c32 ] || die "syslinux-common is missing"

stamp_of_inputs() {
  cat "$here/build_guest.sh" "$here/guest/init" | sha256sum | cut -d' ' -f1
}
stamp="$(stamp_of_inputs)"
if [ -f "$out/vm_image.vdi" ] && [ "$(cat "$out/stamp" 2>/dev/null)" = "$stamp" ]; then
  [ $copy -eq 1 ] && cp "$out/vm_image.vdi" "$here/vm_image.vdi"
  exit 0
fi

# ---- the packages (downloaded once into the cache; nothing is installed) ----
debs="$out/debs"
mkdir -p "$debs"
kernel_deb="$(ls "$debs"/linux-image-*-amd64_*.deb 2>/dev/null | head -n 1 || true)"
busybox_deb="$(ls "$debs"/busybox-static_*.deb 2>/dev/null | head -n 1 || true)"
if [ -z "$kernel_deb" ] || [ -z "$busybox_deb" ]; then
  # The metapackage names the current kernel package.
  kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
      sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1
  }
  kpkg="$(kernel_package)"
  if [ -z "$kpkg" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    kpkg="$(kernel_package)"
  fi
  [ -n "$kpkg" ] || die "apt-cache knows no linux-image-amd64 (run apt-get update)"
  (cd "$debs" && apt-get download -q "$kpkg" busybox-static) >"$out/download.log" 2>&1 ||
    die "cannot download $kpkg and busybox-static: $(tail -n 3 "$out/download.log")"
  kernel_deb="$(ls "$debs"/linux-image-*-amd64_*.deb | head -n 1)"
  busybox_deb="$(ls "$debs"/busybox-static_*.deb | head -n 1)"
fi

work="$out/work"
rm -rf "$work"
mkdir -p "$work/pkg" "$work/root/bin" "$work/root/lib/modules" "$work/disk"

# ---- the kernel and the modules the guest loads (virtio, 9p, floppy), in load order ----
modules="virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci 9pnet
         9pnet_virtio netfs fscache 9p floppy"
dpkg-deb --fsys-tarfile "$kernel_deb" |
  tar -x -C "$work/pkg" --wildcards './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/virtio/*' \
      './lib/modules/*/kernel/net/9p/*' './lib/modules/*/kernel/fs/9p/*' \
      './lib/modules/*/kernel/fs/netfs/*' './lib/modules/*/kernel/fs/fscache/*' \
      './lib/modules/*/kernel/drivers/block/floppy.ko'
vmlinuz="$(ls "$work"/pkg/boot/vmlinuz-* | head -n 1)"
: >"$work/root/modules.order"
for m in $modules; do
  ko="$(find "$work/pkg/lib/modules" -name "$m.ko" | head -n 1)"
  [ -n "$ko" ] || die "the kernel package has no $m.ko"
  cp "$ko" "$work/root/lib/modules/"
  echo "$m" >>"$work/root/modules.order"
done

# ---- busybox and the init ----
dpkg-deb --fsys-tarfile "$busybox_deb" | tar -x -C "$work/pkg" ./bin/busybox
cp "$work/pkg/bin/busybox" "$work/root/bin/busybox"
cp "$here/guest/init" "$work/root/init"
chmod 0755 "$work/root/init" "$work/root/bin/busybox"
cpio_cmd=(cpio)
command -v cpio >/dev/null || cpio_cmd=("$work/root/bin/busybox" cpio)
(cd "$work/root" && find . | LC_ALL=C sort | "${cpio_cmd[@]}" -o -H newc --quiet 2>/dev/null ||
   find . | LC_ALL=C sort | "${cpio_cmd[@]}" -o -H newc) | gzip -9 >"$work/disk/initrd.gz"

# ---- the boot disk: FAT without a partition table, booted by syslinux ----
cat >"$work/disk/syslinux.cfg" <<'CFG'
DEFAULT linux
PROMPT 0
TIMEOUT 0
LABEL linux
  KERNEL vmlinuz
  INITRD initrd.gz
  APPEND console=ttyS0,115200 quiet loglevel=1 panic=-1
CFG
raw="$work/disk.img"
size_kb=$(( ( $(stat -c %s "$vmlinuz") + $(stat -c %s "$work/disk/initrd.gz") ) / 1024 + 4096 ))
rm -f "$raw"
mkfs.fat -C -n REALGUEST "$raw" "$size_kb" >/dev/null
export MTOOLS_SKIP_CHECK=1
mcopy -i "$raw" "$vmlinuz" ::vmlinuz
mcopy -i "$raw" "$work/disk/initrd.gz" ::initrd.gz
mcopy -i "$raw" "$work/disk/syslinux.cfg" ::syslinux.cfg
syslinux --install "$raw"
qemu-img convert -f raw -O vdi "$raw" "$out/vm_image.vdi.tmp"
mv "$out/vm_image.vdi.tmp" "$out/vm_image.vdi"
rm -rf "$work"
echo "$stamp" >"$out/stamp"
[ $copy -eq 1 ] && cp "$out/vm_image.vdi" "$here/vm_image.vdi"
echo "build_guest.sh: $out/vm_image.vdi ($(stat -c %s "$out/vm_image.vdi") bytes)"
