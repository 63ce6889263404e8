import { SERVICE_WEB_HOST } from "../service";
import type { TextTable } from "./types";

export const zh: TextTable = {
  common: {
    cancel: "取消",
    apply: "应用",
    change: "更改",
    add: "添加",
    copied: "已复制",
    on: "开",
    off: "关",
    close: "关闭",
    minimize: "最小化",
    clearSearch: "清除搜索",
  },
  nav: {
    home: "首页",
    history: "历史记录",
    vocabulary: "词汇表",
    settings: "设置",
  },
  history: {
    empty: {
      title: "暂无历史记录",
      description: "转录内容会显示在这里。按住热键开始说话。",
    },
    count: "{{count}} 条记录",
    clearAll: "全部清除",
    search: "搜索历史记录…",
    noResults: '未找到"{{query}}"的相关记录',
  },
  vocabulary: {
    description: "添加人名、术语和短语，让它们被正确识别。",
    placeholder: "添加词语或短语…",
    limitReached: "已达上限（100 词）",
    emptyTitle: "暂无词语",
    duplicate: "该词语已在列表中",
    search: "搜索词语…",
    noResults: '未找到"{{query}}"的相关词语',
    tips: {
      title: "提示",
      tip1: "按希望在文本中出现的写法填写词语",
      tip2: "每条最多 5 个单词、50 个字符",
    },
    sync: {
      title: "与账户同步",
      desc: "登录后，词汇表会与您的账户保持同步。",
      signedOutTitle: "仅保存在本机",
      signedOutDesc: "登录后即可将词汇表与您的账户同步。",
    },
  },
  home: {
    stats: {
      todaySessions: "今日次数",
      totalSessions: "总次数",
      characters: "字符数",
      recTime: "录音时长",
    },
    hotkey: {
      title: "热键",
      hint: "按住录音，松开后转录",
    },
    mic: {
      title: "麦克风",
      default: "系统默认",
      ws: {
        connecting: "连接中…",
        connected: "就绪",
        failed: "不可用",
      },
    },
  },
  recording: {
    processing: "处理中…",
    transcribing: "正在转录…",
    inputting: "正在输入…",
    noCredits: `额度不足 — 请前往 ${SERVICE_WEB_HOST} 充值`,
  },
  user: {
    signIn: "登录",
    openUrlHint: "如果浏览器未自动打开，请复制此链接：",
  },
  settings: {
    appearance: {
      title: "外观",
    },
    theme: {
      title: "主题",
      system: "跟随系统",
      light: "浅色",
      dark: "深色",
    },
    uiLang: {
      title: "界面语言",
      options: {
        zh: { label: "中文" },
        en: { label: "English" },
      },
    },
    hotkey: {
      pressCombo: "按下组合键...",
      saved: "✓ 热键已保存",
    },
    sttEngine: {
      title: "语音识别",
      doubao: "标准",
      elevenlabs: "高质量",
      doubaoDesc: "1 积分/分钟",
      elevenLabsDesc: "4 积分/分钟",
    },
    postProcess: {
      format: "格式整理",
      formatDesc: "添加标点并整理文本",
      translate: "翻译",
      noTranslate: "不翻译",
      toEnglish: "翻译为英语",
      toChinese: "翻译为中文",
    },
    behavior: {
      title: "行为",
      autostart: "开机启动",
      autostartDesc: "登录系统时自动打开 Quillmoran",
    },
    history: {
      retention: "历史保留",
      retentionDesc: "超过期限的记录会自动删除",
      "1d": "1 天",
      "7d": "1 周",
      "30d": "1 个月",
      forever: "永久",
    },
    about: {
      title: "关于",
      checkUpdate: "检查更新",
      checking: "检查中…",
      upToDate: "已是最新",
      updateError: "检查失败",
    },
    account: {
      credits: "积分",
      plan: "套餐",
      signOut: "退出登录",
      connecting: "正在打开浏览器…",
    },
  },
  quota: {
    balance: "积分余额",
    signInPrompt: "登录后查看积分",
  },
};
