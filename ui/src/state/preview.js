// Sample data for the browser preview mode: the page opened without the shell,
// as in a plain browser while designing screens. Nothing here reaches a core.

export const previewHealth = (seq) => ({
  seq,
  udid: "00008101-PREVIEW",
  availableDevices: [{ udid: "00008101-PREVIEW", name: "iPhone 12", connectionType: "Wi-Fi" }],
  driverRunning: true,
  connected: true,
  deviceName: "iPhone 12",
  productType: "iPhone13,2",
  iosVersion: "27.2.1",
  connectionType: "Wi-Fi",
  totalDiskBytes: 128e9,
  realFreeBytes: 3.47e9,
  icloudPhotosEnabled: true,
  activeTotal: 165,
  activePhotos: 141,
  activeVideos: 24,
  localOriginals: 12,
  localBytes: 5.04e9,
  icloudOnlyOriginals: 153,
  icloudOnlyBytes: 2.68e9,
  trashedCount: 99,
  albums: [],
  errorMessage: null,
});

export const previewIcloudStatus = {
  engineAvailable: true,
  enginePath: "icloudpd.exe",
  loggedIn: true,
  username: "preview@example.com",
  domain: "cn",
  awaitingMfa: false,
  cloudTotalItems: 32,
};

export const previewGeoStatus = {
  locationDirExists: false,
  archiveGeoVersion: null,
  archiveLang: null,
  activePack: {
    version: "2026.12.0",
    builtAt: "2026-12-02T00:00:00Z",
    attribution: "GeoNames, Natural Earth, CLDR",
    source: "builtin",
    langs: ["en", "zh", "ja", "ko", "fr", "de", "es"],
    countryCount: 252,
    admin1Count: 4585,
    cityCount: 29078,
    sizeBytes: 3220000,
    builtinVersion: "2026.12.0",
  },
  needsRefresh: false,
};

export const previewScan = (sourceDir) => ({
  sourceDir,
  totalMedia: 48,
  photosCount: 41,
  videosCount: 7,
  liveClipsSkipped: 3,
  totalBytes: 312000000,
  gpsSampledChecked: 30,
  gpsSampledHits: 24,
  sampleFiles: ["IMG_8502.HEIC", "PXL_20261110.JPG"],
});

export const PREVIEW_SOURCE = "D:\\Old_Android_Photos";

export const previewOrganizeResult = (destRoot, groupByLocation) => ({
  dryRun: false,
  totalScanned: 48,
  newPhotos: 41,
  newVideos: 7,
  skippedDuplicates: 2,
  skippedLiveClips: 3,
  errors: 0,
  photoDir: `${destRoot}/照片`,
  videoDir: `${destRoot}/视频`,
  locationLinks: groupByLocation ? 32 : 0,
  albumLinks: 0,
  locationsFound: groupByLocation ? ["中国-上海", "日本-东京"] : [],
});

export const previewReorganizeResult = {
  scanned: 34,
  moved: 2,
  alreadyInPlace: 32,
  emptyDirsRemoved: 1,
  errors: 0,
};

export const previewRebuildResult = {
  scannedCanonical: 34,
  linkedFiles: 28,
  locationsCount: 5,
  oldLinksCleaned: 28,
  preservedOrphans: 0,
  skippedNoGps: 6,
  geoPackVersion: "2026.12.0",
};

export const PREVIEW_DIAGNOSTICS_PATH = "Desktop\\Pixmoor_Diagnostics_demo.json";
